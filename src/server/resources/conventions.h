// The shape that every resource route shares.
//
// A resource handler fixes the acting user, reads its path and body, reads
// what it needs from the store, checks the request against it, hands at most
// one command to the coordinator, waiting for its place in the queue, and
// answers once it is queued or once the change shows in the store. The coordinator executes
// the command later on its own task and checks it again; a refusal there is
// an "error" event on the stream, never an HTTP answer.
//
// What lives here:
// - `acting_user`: the principal's user; without one, 401 "unauthenticated"
//   when authentication is required, else the local user.
// - `path_text`: a path parameter, percent-decoded; a segment that does not
//   decode to UTF-8 gets the framework's plain-text 400.
// - `addressed`: the path's id, the acting user and the body, in this order,
//   for the routes on one stored record.
// - `stored`: a store read's result, or 500 "internal" with the store
//   error's text.
// - `send_cross` / `send_core`: one command onto the coordinator's queue,
//   in its place in the one line of waiting senders, the command endpoint's
//   included (server/requests/command_queue.h); no place within the wait is
//   503 "unavailable" "coordinator is busy: retry shortly", a closed queue
//   503 "unavailable" "coordinator is shutting down", and either way the
//   command is dropped (nothing was queued).
// - `Change` and `queue_and_reply`: a route whose checks are plain
//   functions returns the command with its answer, and its handler queues
//   the one and then answers the other.
// - `wait_visible`: the visibility wait. Right after the hand-off it reads
//   the store, answers as soon as the route's condition holds, and otherwise
//   re-reads every 10 ms until the deadline (3 s, or the state's
//   `visibility_timeout`), after one last read answering 503 "unavailable"
//   with the route's message. A timeout withdraws nothing.
// - `reply`: a 200 JSON answer, or the error answer.
//
// Handlers read only the records their checks need (one thread, one agent,
// the folder list...), never the whole workspace, so that no route's cost
// grows with the number of stored messages.
//
// Thread-safety: everything here is a pure function of the request and the
// shared state, whose members lock internally. Waits (for a place in the
// queue, for visibility) are asynchronous and hold no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/command.h"
#include "core/cross_bot_command.h"
#include "core/ids.h"
#include "core/refs.h"
#include "core/store.h"
#include "http/extract.h"
#include "http/router.h"
#include "json/write.h"
#include "proto/ids.h"
#include "proto/responses.h"
#include "rt/time.h"
#include "server/api_error.h"
#include "server/app/app_state.h"
#include "server/requests/command_queue.h"
#include "server/requests/support.h"

namespace jov::server::resources {

template <class T>
using Outcome = std::expected<T, ApiErrorResponse>;

// A handler of a resource route.
using Route = boost::asio::awaitable<http::Response> (*)(app::SharedState, const http::Request&);

// The route bound to the shared state.
http::Handler bind(app::SharedState state, Route route);

// The store the handlers read.
core::Store& reader(const app::AppState& state);

// The principal's user; 401 "unauthenticated" without one when
// authentication is required; otherwise the local user.
Outcome<proto::ids::UserId> acting_user(const app::AppState& state, const http::Request& req);

// The person reference that the routes' commands carry: no server.
core::UserRef actor(const proto::ids::UserId& user);

// The path parameter `name`, percent-decoded, or the framework's own
// plain-text rejection (400 for a segment that is not UTF-8).
std::expected<std::string, http::Response> path_text(const http::Request& req, std::string_view name);

// What a route on one stored record starts from: the record's id from the
// path, the acting user and, unless `Body` is `std::monostate`, the JSON body.
template <class Id, class Body = std::monostate>
struct Addressed {
  Id id;
  proto::ids::UserId user;
  Body body;
};

// Reads the path parameter, then the acting user, then the body, and answers
// the first failure as each of them would (see above).
template <class Id, class Body = std::monostate>
std::expected<Addressed<Id, Body>, http::Response> addressed(const app::AppState& state, const http::Request& req,
                                                             std::string_view param = "id") {
  auto path = path_text(req, param);
  if (!path) return std::unexpected(std::move(path.error()));
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error().to_response());
  Addressed<Id, Body> out{Id(std::move(*path)), std::move(*user), Body{}};
  if constexpr (!std::is_same_v<Body, std::monostate>) {
    auto body = requests::parse_json<Body>(req);
    if (!body) return std::unexpected(body.error().to_response());
    out.body = std::move(*body);
  }
  return out;
}

// The read's value, or 500 "internal" with the store error's text.
template <class T>
Outcome<T> stored(core::StoreResult<T> read) {
  if (!read) return std::unexpected(ApiErrorResponse::internal(read.error().to_string()));
  return std::move(*read);
}

// Queues the management (or client) command, waiting for its place; the
// busy or shutting-down 503 when it could not be (see above). Both kinds
// share the queue, so a route's change takes effect after every command
// accepted before it.
boost::asio::awaitable<Outcome<void>> send_cross(const app::AppState& state, core::CrossBotCommand command);
boost::asio::awaitable<Outcome<void>> send_core(const app::AppState& state, core::CoreCommand command);

// {"v":5,"ok":true,"user_id":...} with the optional members set.
proto::cross_bot::CrossBotAck ack(proto::ids::UserId user, std::optional<core::ThreadId> thread = std::nullopt,
                                  std::optional<core::DelegationId> delegation = std::nullopt,
                                  std::vector<core::TeamMemberRecord> members = {});

// 200 with the value as compact JSON, or the error answer; a value that
// cannot be written (a path that is not UTF-8) is 500 "internal".
template <class T>
http::Response reply(const Outcome<T>& outcome) {
  if (!outcome) return outcome.error().to_response();
  auto text = json::try_to_text(*outcome);
  if (!text) return ApiErrorResponse::internal(text.error()).to_response();
  return http::Response::json(http::Status::ok, std::move(*text));
}

// A route's checked change: the command it queues and its answer once the
// command is queued.
template <class A>
struct Change {
  coordinator::AcceptedCommand command;
  A answer;
};

// Queues the change's command, then answers 200 with its answer; the first
// failure (the checks', the queue's) is the answer otherwise. The state
// must outlive the wait.
template <class A>
boost::asio::awaitable<http::Response> queue_and_reply(const app::AppState& state, Outcome<Change<A>> change) {
  if (!change) co_return change.error().to_response();
  if (auto queued = co_await requests::queue_command(state, std::move(change->command)); !queued) {
    co_return queued.error().to_response();
  }
  co_return reply(Outcome<A>(std::move(change->answer)));
}

// The pause between two reads of a visibility wait.
inline constexpr std::chrono::milliseconds kVisibilityPoll{10};

// Reads with `read` (-> Outcome<T>) until `visible(value)` holds and returns
// that value. A failed read ends the wait with its error; past the deadline
// (taken now) it answers 503 "unavailable" `timeout_message`. The first read
// happens at once; the last one at or after the deadline. `poll` is the
// pause between reads (the provider routes take 20 ms).
template <class T, class Read, class Visible>
boost::asio::awaitable<Outcome<T>> wait_visible(const app::AppState& state, Read read, Visible visible,
                                                std::string_view timeout_message,
                                                std::chrono::milliseconds poll = kVisibilityPoll) {
  const rt::TimePoint deadline = rt::saturating_add(rt::Clock::now(), state.visibility_timeout);
  for (;;) {
    Outcome<T> value = read();
    if (!value || visible(*value)) co_return std::move(value);
    if (rt::Clock::now() >= deadline) {
      co_return std::unexpected(
          ApiErrorResponse::make(http::Status::service_unavailable, "unavailable", timeout_message));
    }
    const rt::Duration pause = poll;
    co_await rt::sleep_for(pause);
  }
}

}  // namespace jov::server::resources
