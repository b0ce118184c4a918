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
    const rt::WakeMark mark;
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
    // When this publication woke a stream on this thread (the last one it
    // woke, hub.h) and the next event is already waiting, the stream is let
    // run first: during a burst the streams write as it goes rather than
    // after its last rendering. A publication that woke nobody here (each
    // stream busy writing, or none open) goes straight on to the next.
    const bool woke = mark.woke();
    ready = select.try_next();
    if (ready && woke) co_await rt::step_aside();
  }
}

}  // namespace jov::server::hub
