// The thread routes: PATCH /api/threads/{id} changes a thread's settings
// (title, team description, pinned, archived, folder, link, pinned message)
// and answers once the change is queued; DELETE /api/threads/{id} deletes a
// direct or team thread and answers once the thread has left the store.
//
// The deletion routine is shared with DELETE /api/teams/{id}.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/ids.h"
#include "proto/ids.h"
#include "proto/responses.h"
#include "server/app/app_state.h"
#include "server/resources/conventions.h"

namespace jov::server::resources {

// Reads the thread (404 "not_found" "no such thread"), refuses one with a
// running or permission-waiting turn (409 "turn_active"), queues
// `DeleteThread` and waits until the thread is gone from the store (503
// "unavailable" "thread deletion did not become visible in the shared
// store" otherwise). Does not look at the thread's kind.
boost::asio::awaitable<Outcome<proto::cross_bot::CrossBotAck>> delete_thread_record(const app::AppState& state,
                                                                                    core::ThreadId thread,
                                                                                    proto::ids::UserId user);

}  // namespace jov::server::resources
