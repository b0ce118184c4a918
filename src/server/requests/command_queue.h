// Handing an accepted command to the coordinator's one command queue, for
// every handler that changes something: the command endpoint and the
// resource routes alike.
//
// A handler waits for its place: the queue's waiting senders are one
// first-in, first-out line (rt/channel.h), so a client that keeps many
// commands in flight delays another client's change by its place in line
// and never refuses it, and commands take effect in the order they were
// accepted, whichever handler sent them. The wait is bounded by the state's
// `queue_wait`; past it the command is withdrawn from the line (nothing was
// queued) and the answer is the busy refusal. A queue that is closed (the
// coordinator has stopped, or the daemon is stopping) is the shutting-down
// refusal. Both are 503 "unavailable"; only their messages differ, and the
// busy one tells the client to retry ("retry_after_secs": 1).
//
// A handler cancelled while it waits (the HTTP server's forced close) is told
// what happened: success when its command got its place all the same, even
// at the moment of the cancellation, and operation_aborted thrown when it
// did not (nothing was queued). No answer says refused for a command that is
// on the queue: a client that retried it would apply it twice.
//
// Thread-safety: any number of handlers send at once, each with its own copy
// of the sender. The caller's executor must serialise its handlers (a
// connection's strand), as rt::timeout requires; the state must outlive the
// wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>

#include "coordinator/coordinator.h"
#include "server/api_error.h"
#include "server/app/app_state.h"

namespace jov::server::requests {

// Why a command was not queued.
enum class QueueRefusal {
  busy,    // no place within the wait: "coordinator is busy: retry shortly"
  closed,  // the queue is closed: "coordinator is shutting down"
};

// The 503 "unavailable" answer for a refusal.
ApiErrorResponse queue_refused(QueueRefusal why);

// Puts the command on the coordinator's queue, waiting at most
// `state.queue_wait` for its place; the refusal answer when it could not.
// A refused command is dropped. Throws operation_aborted when the caller was
// cancelled before the command got its place.
boost::asio::awaitable<std::expected<void, ApiErrorResponse>> queue_command(const app::AppState& state,
                                                                            coordinator::AcceptedCommand command);

}  // namespace jov::server::requests
