// The read-state routes: a person marks a thread read or unread, snoozes it
// or clears the snooze, or marks every direct thread of an agent read.
//
// Each fixes the acting user, reads the thread (or agent, and its direct
// threads) and the user's stored row of each thread it concerns, by key,
// queues one command (its `viewer` is the acting user) and
// answers at once, without a visibility wait, with the state the change is
// expected to produce. That prediction is computed here from the store as
// read, before the coordinator applies the command; the coordinator's own
// result reaches clients as "viewer_thread_state_changed" events and may
// differ (a message arriving in between, say).
#include <optional>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/cross_bot_command.h"
#include "core/read_state.h"
#include "proto/read_state.h"
#include "server/resources/conventions.h"
#include "server/resources/routes.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace read_state_impl {
namespace {

using Rows = std::vector<core::ViewerThreadState>;
using proto::read_state::ViewerStateResponse;

ApiErrorResponse no_such_thread() {
  return ApiErrorResponse::make(http::Status::not_found, "not_found", "no such thread");
}

// The user's stored row of the thread, or a fresh one (nothing read, no
// snooze).
Outcome<core::ViewerThreadState> existing_row(const app::AppState& state, const proto::ids::UserId& user,
                                              const core::ThreadId& thread) {
  core::UserId id(user.str());
  auto row = stored(reader(state).load_viewer_thread_state(id, thread));
  if (!row) return std::unexpected(row.error());
  if (*row) return std::move(**row);
  return core::ViewerThreadState{std::move(id), thread, std::nullopt, false, std::nullopt};
}

// The thread's state once read: its newest message read, not marked unread,
// the snooze kept.
Outcome<core::ViewerThreadState> read_prediction(const app::AppState& state, const proto::ids::UserId& user,
                                                 const core::ThreadId& thread) {
  auto newest = stored(reader(state).latest_message_id(thread));
  if (!newest) return std::unexpected(newest.error());
  auto row = existing_row(state, user, thread);
  if (!row) return std::unexpected(row.error());
  core::ViewerThreadState out = std::move(*row);
  out.last_read_message_id = std::move(*newest);
  out.marked_unread = false;
  return out;
}

// Whether the store holds the thread (archived ones included).
Outcome<bool> thread_exists(const app::AppState& state, const core::ThreadId& thread) {
  auto scope = stored(reader(state).thread_scope(thread));
  if (!scope) return std::unexpected(scope.error());
  return scope->has_value();
}

ViewerStateResponse answer(proto::ids::UserId user, Rows states, std::optional<core::AgentId> agent = std::nullopt) {
  ViewerStateResponse out;
  out.user_id = std::move(user);
  out.states = std::move(states);
  out.agent_id = std::move(agent);
  return out;
}

Outcome<Change<ViewerStateResponse>> set_read_state(const app::AppState& state, const http::Request& req,
                                                    const core::ThreadId& thread, bool read) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto exists = thread_exists(state, thread);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(no_such_thread());
  auto predicted = read ? read_prediction(state, *user, thread) : existing_row(state, *user, thread);
  if (!predicted) return std::unexpected(predicted.error());
  if (!read) predicted->marked_unread = true;
  core::cross_bot::SetReadState command{thread, actor(*user), read};
  return Change<ViewerStateResponse>{core::CrossBotCommand(std::move(command)),
                                     answer(std::move(*user), Rows{std::move(*predicted)})};
}

asio::awaitable<http::Response> mark(app::SharedState state, const http::Request& req, bool read) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  const core::ThreadId thread(std::move(*path));
  co_return co_await queue_and_reply(*state, set_read_state(*state, req, thread, read));
}

asio::awaitable<http::Response> mark_read(app::SharedState state, const http::Request& req) {
  http::Response res = co_await mark(std::move(state), req, true);
  co_return res;
}

asio::awaitable<http::Response> mark_unread(app::SharedState state, const http::Request& req) {
  http::Response res = co_await mark(std::move(state), req, false);
  co_return res;
}

Outcome<Change<ViewerStateResponse>> snooze(const app::AppState& state, const http::Request& req,
                                            const core::ThreadId& thread) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto setting = requests::parse_json<core::SnoozeSetting>(req);
  if (!setting) return std::unexpected(setting.error());
  auto exists = thread_exists(state, thread);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(no_such_thread());
  if (auto valid = setting->validate(core::now_ms()); !valid) {
    return std::unexpected(ApiErrorResponse::bad_request("invalid_snooze", valid.error()));
  }
  auto predicted = existing_row(state, *user, thread);
  if (!predicted) return std::unexpected(predicted.error());
  predicted->snoozed_until = setting->snoozed_until();
  core::cross_bot::SetSnooze command{std::move(*setting), thread, actor(*user)};
  return Change<ViewerStateResponse>{core::CrossBotCommand(std::move(command)),
                                     answer(std::move(*user), Rows{std::move(*predicted)})};
}

asio::awaitable<http::Response> set_snooze(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  const core::ThreadId thread(std::move(*path));
  co_return co_await queue_and_reply(*state, snooze(*state, req, thread));
}

Outcome<Change<ViewerStateResponse>> agent_read(const app::AppState& state, const http::Request& req,
                                                const core::AgentId& agent) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto found = stored(reader(state).load_agent(agent));
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(ApiErrorResponse::make(http::Status::not_found, "not_found", "no such agent"));
  auto threads = stored(reader(state).load_direct_threads(agent));
  if (!threads) return std::unexpected(threads.error());
  Rows predicted;
  for (const core::ThreadRecord& thread : *threads) {
    auto after = read_prediction(state, *user, thread.id);
    if (!after) return std::unexpected(after.error());
    predicted.push_back(std::move(*after));
  }
  core::cross_bot::MarkAgentRead command{agent, actor(*user)};
  return Change<ViewerStateResponse>{core::CrossBotCommand(std::move(command)),
                                     answer(std::move(*user), std::move(predicted), agent)};
}

asio::awaitable<http::Response> mark_agent_read(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  const core::AgentId agent(std::move(*path));
  co_return co_await queue_and_reply(*state, agent_read(*state, req, agent));
}

}  // namespace
}  // namespace read_state_impl

http::Routes read_state_routes(app::SharedState state) {
  using namespace read_state_impl;
  http::Routes routes;
  routes.post("/api/threads/{id}/read", bind(state, mark_read));
  routes.post("/api/threads/{id}/unread", bind(state, mark_unread));
  routes.put("/api/threads/{id}/snooze", bind(state, set_snooze));
  routes.post("/api/agents/{id}/read", bind(state, mark_agent_read));
  return routes;
}

}  // namespace jov::server::resources
