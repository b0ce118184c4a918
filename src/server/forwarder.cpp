#include "server/forwarder.h"

#include <chrono>
#include <optional>

#include "rt/select.h"
#include "rt/timeout.h"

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
      const auto left = *due - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        hub->wake_deferred();
      } else if (picked = select.try_next(); !picked) {
        // Only with nothing ready: a burst is published without a timer.
        auto next = select.next();
        auto got = co_await rt::timeout(left, std::move(next));
        if (!got) {
          hub->wake_deferred();
          continue;
        }
        picked = std::move(*got);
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
