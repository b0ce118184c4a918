#include "server/hub/forwarder.h"

#include <optional>

#include "rt/select.h"

namespace jov::server {

boost::asio::awaitable<void> forward_events(rt::Receiver<core::CoreEvent> core_events,
                                            rt::Receiver<core::CrossBotEvent> cross_bot_events,
                                            std::shared_ptr<hub::Hub> hub,
                                            std::shared_ptr<cross_bot::TeamStates> team_states) {
  // Whatever way the loop ends, no stream is left waiting for a deferred
  // wake-up that nobody would make.
  struct WakeAtEnd {
    hub::Hub& hub;
    ~WakeAtEnd() { hub.wake_deferred(); }
  } wake_at_end{*hub};

  rt::Select select(core_events, cross_bot_events);
  for (;;) {
    // The hub's deferred wake-up is made when due, even while events keep
    // coming faster than it.
    std::optional<decltype(select)::Picked> picked;
    if (auto due = hub->deferred_wake()) {
      if (*due <= rt::Clock::now()) {
        hub->wake_deferred();
      } else {
        // One pick with the wake-up as its deadline: it takes the next event
        // (at once when one is ready, so a burst is published without a
        // timer) or reports the deadline with nothing taken, never both.
        picked = co_await select.next_until(*due);
        if (!picked) {
          hub->wake_deferred();
          continue;
        }
      }
    }
    if (!picked) picked = co_await select.next();
    if (picked->index() == 0) {
      auto& event = std::get<0>(*picked);
      if (!event) co_return;
      hub->publish(std::move(*event));
    } else {
      auto& event = std::get<1>(*picked);
      if (!event) co_return;
      team_states->apply(*event);
      hub->publish_cross_bot(std::move(*event));
    }
  }
}

}  // namespace jov::server
