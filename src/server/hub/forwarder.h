// The event forwarder: the one task between the coordinator's two event
// queues and the hub.
//
// It takes whichever event is ready (the first queue tried is chosen at
// random each time, so neither starves), publishes a core event, and applies
// a cross-bot event to the team-state table before publishing it. It is the
// only publisher and the only writer of the table, one event at a time, in
// the coordinator's order; the hub wakes the streams itself. When the last
// publication woke a stream on this task's thread and the next event is
// already waiting, it steps aside first (rt/step_aside.h), so that the
// stream writes during a burst, not after it; after a publication that woke
// nobody it goes straight on. It ends when either queue is closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "core/command.h"
#include "core/cross_bot_command.h"
#include "rt/channel.h"
#include "server/hub/hub.h"
#include "server/hub/team_states.h"

namespace jov::server::hub {

boost::asio::awaitable<void> forward_events(rt::Receiver<core::CoreEvent> core_events,
                                            rt::Receiver<core::CrossBotEvent> cross_bot_events,
                                            std::shared_ptr<hub::Hub> hub,
                                            std::shared_ptr<hub::TeamStates> team_states);

}  // namespace jov::server::hub
