#include "server/hub/forwarder.h"

#include <optional>

#include "rt/select.h"
#include "rt/step_aside.h"

namespace jov::server::hub {

boost::asio::awaitable<void> forward_events(rt::Receiver<core::CoreEvent> core_events,
                                            rt::Receiver<core::CrossBotEvent> cross_bot_events,
                                            std::shared_ptr<hub::Hub> hub,
                                            std::shared_ptr<hub::TeamStates> team_states) {
  rt::Select select(core_events, cross_bot_events);
  using Picked = decltype(select)::Picked;
  std::optional<Picked> ready;
  for (;;) {
    if (!ready) ready = co_await select.next();
    Picked picked = std::move(*ready);
    ready.reset();
    if (picked.index() == 0) {
      auto& event = std::get<0>(picked);
      if (!event) co_return;
      hub->publish(std::move(*event));
    } else {
      auto& event = std::get<1>(picked);
      if (!event) co_return;
      team_states->apply(*event);
      hub->publish_cross_bot(std::move(*event));
    }
    // With the next event already waiting, the stream this publication woke
    // last (hub.h) is let run first: during a burst the streams write as it
    // goes rather than after its last rendering.
    ready = select.try_next();
    if (ready) co_await rt::step_aside();
  }
}

}  // namespace jov::server::hub
