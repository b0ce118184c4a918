/*
 * Handles PATCH and DELETE on a thread addressed by its path id. An update reads the acting user
 * and the JSON body, then loads the thread. It runs check_update's validations in order and moves
 * the body's fields into an UpdateThread command, which queue_and_reply queues inside a Change.
 * Deletion goes through delete_thread_record, which is also exported. That routine refuses a
 * thread that has an active turn, sends DeleteThread, and then waits until the store no longer
 * resolves the thread's scope before it acknowledges. thread_routes binds both handlers to the
 * shared state on the same path.
 */
#include "server/resources/threads.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "core/cross_bot_command.h"
#include "core/rules/links.h"
#include "core/turn.h"
#include "proto/team_requests.h"
#include "server/requests/message_checks.h"
#include "server/resources/routes.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace threads_impl {
namespace {

using proto::cross_bot::CrossBotAck;

// Counted in characters with base::char_count after trim_unicode, so surrounding whitespace does
// not count: a description of 120 characters plus trailing spaces passes, and one of 121
// characters fails.
constexpr std::size_t kTeamDescriptionMaxChars = 120;

// Shared by update and delete_thread_record, so a missing thread gets the same 404 from both
// routes.
ApiErrorResponse no_such_thread() {
  return ApiErrorResponse::make(http::Status::not_found, "not_found", "no such thread");
}

// The agent that owns a thread's folder: a team's first member by
// position, a direct thread's agent.
std::optional<core::AgentId> folder_owner(const core::ThreadRecord& thread) {
  // For a team, the owner is the member with the smallest position. On a tie, min_element returns
  // the earliest such member in `members`. A team with no members has no owner.
  if (thread.kind == core::ThreadKind::team) {
    if (thread.members.empty()) return std::nullopt;
    return std::min_element(
               thread.members.begin(), thread.members.end(),
               [](const core::TeamMemberRecord& a, const core::TeamMemberRecord& b) { return a.position < b.position; })
        ->agent_id;
  }
  return thread.direct_agent;
}

// The checks of PATCH /api/threads/{id} after the thread was found, in
// their order; the first failure answers.
Outcome<void> check_update(core::Store& store, const core::ThreadRecord& thread,
                           const proto::cross_bot::UpdateThreadRequest& body) {
  // A title that is present but blank after trimming is refused, while an absent title is not
  // checked. The command later carries the untrimmed title.
  if (body.title && base::trim_unicode(*body.title).empty()) {
    return std::unexpected(ApiErrorResponse::bad_request("invalid_title", "thread title must not be empty"));
  }
  // Only a set folder_id is checked. The whole folder list is loaded and searched linearly for the
  // wanted id.
  if (body.folder_id.is_set()) {
    auto folders = stored(store.load_folders());
    if (!folders) return std::unexpected(folders.error());
    const core::FolderId& wanted = body.folder_id.value();
    auto folder =
        std::find_if(folders->begin(), folders->end(), [&](const core::FolderRecord& f) { return f.id == wanted; });
    if (folder == folders->end()) {
      return std::unexpected(ApiErrorResponse::make(http::Status::not_found, "folder_not_found", "no such folder"));
    }
    // Compares optionals, so a thread without an owner, such as an empty team, never matches any
    // folder and cannot be placed in one.
    if (folder_owner(thread) != std::optional<core::AgentId>(folder->agent_id)) {
      return std::unexpected(ApiErrorResponse::bad_request(
          "folder_wrong_agent", fmt::format("folder {} belongs to agent {}, which does not own this thread",
                                            folder->id.str(), folder->agent_id.str())));
    }
  }
  if (body.link_url.is_set()) {
    // The normalized link is only used for validation here; the command built in update carries
    // body->link_url as sent.
    auto link = core::normalize_external_link(body.link_url.value());
    if (!link) return std::unexpected(ApiErrorResponse::bad_request(link.error().code(), link.error().to_string()));
  }
  if (body.pinned_message_id.is_set()) {
    // The pinned message must pass validate_message_target against this thread's id, and any error
    // it produces is answered unchanged.
    auto target = requests::validate_message_target(store, thread.id, body.pinned_message_id.value());
    if (!target) return std::unexpected(target.error());
  }
  // The checks run in a fixed order, so a non-team body that also has a blank title reports
  // invalid_title, not not_a_team.
  if (body.description) {
    if (thread.kind != core::ThreadKind::team) {
      return std::unexpected(ApiErrorResponse::bad_request("not_a_team", "description is only supported for teams"));
    }
    if (base::char_count(base::trim_unicode(*body.description)) > kTeamDescriptionMaxChars) {
      return std::unexpected(ApiErrorResponse::bad_request(
          "description_too_long",
          fmt::format("team description must be at most {} characters", kTeamDescriptionMaxChars)));
    }
  }
  return {};
}

// Builds the command only after every check passes. The body's fields are moved into it, and the
// ack carries the user and thread id.
Outcome<Change<CrossBotAck>> update(const app::AppState& state, const http::Request& req, core::ThreadId id) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto body = requests::parse_json<proto::cross_bot::UpdateThreadRequest>(req);
  if (!body) return std::unexpected(body.error());
  // stored yields an Outcome of an optional: an error means the store failed, and an empty
  // optional means the thread does not exist (404).
  auto thread = stored(reader(state).load_thread(id));
  if (!thread) return std::unexpected(thread.error());
  if (!*thread) return std::unexpected(no_such_thread());
  // Runs before anything is queued, so a rejected request leaves the thread unchanged.
  if (auto checked = check_update(reader(state), **thread, *body); !checked) return std::unexpected(checked.error());

  core::cross_bot::UpdateThread command{
      .thread_id = id,
      .title = std::move(body->title),
      .description = std::move(body->description),
      .pinned = body->pinned,
      .archived = body->archived,
      .folder_id = std::move(body->folder_id),
      .link_url = std::move(body->link_url),
      .pinned_message_id = std::move(body->pinned_message_id),
      .actor = actor(*user),
  };
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)), ack(std::move(*user), std::move(id))};
}

asio::awaitable<http::Response> update_thread(app::SharedState state, const http::Request& req) {
  auto id = path_text(req, "id");
  if (!id) co_return std::move(id.error());
  // A malformed path id answers at once. Otherwise update's outcome, either a Change or an error,
  // goes to queue_and_reply.
  co_return co_await queue_and_reply(*state, update(*state, req, core::ThreadId(std::move(*id))));
}

asio::awaitable<http::Response> delete_thread(app::SharedState state, const http::Request& req) {
  auto id = path_text(req, "id");
  if (!id) co_return std::move(id.error());
  auto user = acting_user(*state, req);
  if (!user) co_return user.error().to_response();
  core::ThreadId thread(std::move(*id));
  // The caller's identity is resolved here, but the shared routine itself only checks existence
  // and active turns.
  Outcome<CrossBotAck> deleted = co_await delete_thread_record(*state, std::move(thread), std::move(*user));
  co_return reply(deleted);
}

}  // namespace
}  // namespace threads_impl

// The steps run in order: existence, then active turns, then sending the command, then waiting. A
// failure at any step returns before the later ones, so a busy thread is never sent DeleteThread.
asio::awaitable<Outcome<proto::cross_bot::CrossBotAck>> delete_thread_record(const app::AppState& state,
                                                                             core::ThreadId thread,
                                                                             proto::ids::UserId user) {
  using namespace threads_impl;
  auto found = stored(reader(state).load_thread(thread));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(no_such_thread());
  auto active = stored(reader(state).load_active_turns());
  if (!active) co_return std::unexpected(active.error());
  // Busy if any active turn's thread_id equals this thread, whatever the turn's state.
  const bool busy =
      std::any_of(active->begin(), active->end(), [&](const core::TurnRecord& t) { return t.thread_id == thread; });
  if (busy) {
    co_return std::unexpected(ApiErrorResponse::make(http::Status::conflict, "turn_active",
                                                     "stop the active turn before deleting this thread"));
  }
  core::cross_bot::DeleteThread command{.thread_id = thread, .actor = actor(user)};
  // A send failure returns its error without waiting for visibility.
  if (auto sent = co_await send_cross(state, std::move(command)); !sent) co_return std::unexpected(sent.error());

  // Yields true once thread_scope finds no scope for the thread. A store error here becomes the
  // wait's error.
  auto read = [&]() -> Outcome<bool> {
    auto scope = stored(reader(state).thread_scope(thread));
    if (!scope) return std::unexpected(scope.error());
    return !scope->has_value();
  };
  // The loaded value is itself the condition: the wait ends when read yields true.
  auto gone = [](bool g) { return g; };
  const std::string_view timeout = "thread deletion did not become visible in the shared store";
  // wait_visible gets the reader, the predicate and the timeout message. The header documents that
  // a timeout answers 503 "unavailable" with that text.
  Outcome<bool> waited = co_await wait_visible<bool>(state, read, gone, timeout);
  if (!waited) co_return std::unexpected(waited.error());
  co_return ack(std::move(user), std::move(thread));
}

http::Routes thread_routes(app::SharedState state) {
  using namespace threads_impl;
  http::Routes routes;
  // PATCH and DELETE share one path, and another method on it gets the framework's 405.
  routes.patch("/api/threads/{id}", bind(state, update_thread));
  routes.del("/api/threads/{id}", bind(state, delete_thread));
  return routes;
}

}  // namespace jov::server::resources
