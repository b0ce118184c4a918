#include "server/hub/forwarder.h"

#include "rt/select.h"

namespace jov::server::hub {

boost::asio::awaitable<void> forward_events(rt::Receiver<core::CoreEvent> core_events,
                                            rt::Receiver<core::CrossBotEvent> cross_bot_events,
                                            std::shared_ptr<hub::Hub> hub,
                                            std::shared_ptr<hub::TeamStates> team_states) {
  rt::Select select(core_events, cross_bot_events);
  for (;;) {
    auto picked = co_await select.next();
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
  }
}

}  // namespace jov::server::hub
