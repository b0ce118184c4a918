// The folder routes: create, change, reorder and delete the folders in which
// an agent's threads are filed. Each checks the request with the folder
// rules, queues one command and waits until the agent's folders in the store
// show the change, then answers with them in display order.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "core/cross_bot_command.h"
#include "core/rules/folder_rules.h"
#include "proto/folder_requests.h"
#include "server/resources/conventions.h"
#include "server/resources/routes.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace folders_impl {
namespace {

using Folders = std::vector<core::FolderRecord>;

// Text handed to wait_visible along with the read and the predicate; every folder route waits with
// this same text, so a client cannot tell from it which change failed to appear.
constexpr std::string_view kFolderTimeout = "folder change did not become visible in the shared store";

// The code and text come from the folder rule that refused, so each rule's failure keeps its own
// code in the 400 body.
ApiErrorResponse invalid(const core::FolderError& e) { return ApiErrorResponse::bad_request(e.code(), e.to_string()); }

ApiErrorResponse no_such_agent() {
  return ApiErrorResponse::make(http::Status::not_found, "not_found", "no such agent");
}

// A 404 like the agent's, but with its own code, so a client can tell a missing folder apart from
// a missing agent.
ApiErrorResponse no_such_folder() {
  return ApiErrorResponse::make(http::Status::not_found, "folder_not_found", "no such folder");
}

// Every stored folder.
Outcome<Folders> all_folders(const app::AppState& state) { return stored(reader(state).load_folders()); }

// The agent's folders in display order.
Outcome<Folders> stored_folders(const app::AppState& state, const core::AgentId& agent) {
  auto folders = all_folders(state);
  if (!folders) return std::unexpected(folders.error());
  // The filtering and ordering happen here, not in the store: each call loads every folder of
  // every agent, and each poll of a wait repeats that.
  return core::folders_of_agent(*folders, agent);
}

// Whether the agent is stored (archived agents count).
Outcome<bool> agent_exists(const app::AppState& state, const core::AgentId& agent) {
  auto found = stored(reader(state).load_agent(agent));
  if (!found) return std::unexpected(found.error());
  // The inner optional is empty when the agent is absent, so a failed read comes back as an error
  // while a missing agent comes back as false.
  return found->has_value();
}

// The pointer points into `folders`, so it is only good while that vector lives unchanged; the
// search is linear, and nullptr means no folder has that id.
const core::FolderRecord* find(const Folders& folders, const core::FolderId& id) {
  auto it = std::find_if(folders.begin(), folders.end(), [&](const core::FolderRecord& f) { return f.id == id; });
  return it == folders.end() ? nullptr : &*it;
}

// Waits until the agent's folders satisfy `visible`.
template <class Visible>
asio::awaitable<Outcome<Folders>> wait_for_folders(const app::AppState& state, const core::AgentId& agent,
                                                   Visible visible) {
  // Both the lambda and the coroutine hold `state` and `agent` by reference across suspensions, so
  // the caller must keep them alive until the wait ends; each route keeps them in its own
  // coroutine frame.
  auto read = [&]() { return stored_folders(state, agent); };
  Outcome<Folders> folders = co_await wait_visible<Folders>(state, read, visible, kFolderTimeout);
  co_return folders;
}

// The request's name, normalised, unless the agent has another folder of
// that name (Unicode lower-casing).
Outcome<std::string> checked_name(const Folders& folders, const core::AgentId& agent, std::string_view name,
                                  const std::optional<core::FolderId>& exempt) {
  auto normalized = core::normalize_folder_name(name);
  if (!normalized) return std::unexpected(invalid(normalized.error()));
  // update_folder passes the folder's own id as `exempt`; create_folder calls ensure_unique_name
  // directly with no exemption.
  if (auto unique = core::ensure_unique_name(folders, agent, *normalized, exempt); !unique) {
    return std::unexpected(invalid(unique.error()));
  }
  return std::move(*normalized);
}

// Takes both arguments by value so callers can move in the agent and the freshly waited-for list.
proto::cross_bot::FoldersResponse answer(core::AgentId agent, Folders folders) {
  proto::cross_bot::FoldersResponse out;
  out.agent_id = std::move(agent);
  out.folders = std::move(folders);
  return out;
}

asio::awaitable<http::Response> create_folder(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::AgentId, proto::cross_bot::CreateFolderRequest>(*state, req);
  if (!in) co_return std::move(in.error());
  core::AgentId agent = std::move(in->id);
  auto exists = agent_exists(*state, agent);
  if (!exists) co_return exists.error().to_response();
  auto folders = all_folders(*state);
  if (!folders) co_return folders.error().to_response();
  // Checked only after both reads succeed, so a failing folder read is reported even when the
  // agent is missing.
  if (!*exists) co_return no_such_agent().to_response();

  auto name = core::normalize_folder_name(in->body.name);
  if (!name) co_return invalid(name.error()).to_response();
  // Stays empty when the body has no emoji; a given emoji is normalised, and a refused one answers
  // 400 before the name's uniqueness is checked.
  std::optional<std::string> emoji;
  if (in->body.emoji) {
    auto normalized = core::normalize_folder_emoji(*in->body.emoji);
    if (!normalized) co_return invalid(normalized.error()).to_response();
    emoji = std::move(*normalized);
  }
  // Uniqueness is tested last, so a request with both a taken name and a bad emoji is refused for
  // the emoji.
  if (auto unique = core::ensure_unique_name(*folders, agent, *name, std::nullopt); !unique) {
    co_return invalid(unique.error()).to_response();
  }

  core::cross_bot::CreateFolder command{agent, *name, std::move(emoji), actor(in->user)};
  // From here on the command is queued, and a later error in this handler does not withdraw it.
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  // Satisfied by any folder of that name, the agent's own earlier one
  // included (compared with ASCII case folding).
  const std::string wanted = *name;
  // The lambda holds `wanted` by reference; it is a local copy, so it outlives `name` and stays
  // valid across the waits.
  auto visible = [&wanted](const Folders& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](const core::FolderRecord& f) { return base::ascii_iequals(f.name, wanted); });
  };
  // A failed wait is answered with its error, even though the folder may still appear once the
  // command is carried out.
  Outcome<Folders> now = co_await wait_for_folders(*state, agent, visible);
  if (!now) co_return now.error().to_response();
  co_return reply(Outcome<proto::cross_bot::FoldersResponse>(answer(std::move(agent), std::move(*now))));
}

asio::awaitable<http::Response> update_folder(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::FolderId, proto::cross_bot::UpdateFolderRequest>(*state, req);
  if (!in) co_return std::move(in.error());
  core::FolderId id = std::move(in->id);
  auto folders = all_folders(*state);
  if (!folders) co_return folders.error().to_response();
  const core::FolderRecord* current = find(*folders, id);
  if (current == nullptr) co_return no_such_folder().to_response();
  // Taken from the stored folder, because the path names only the folder; the wait then reads that
  // agent's folders.
  const core::AgentId agent = current->agent_id;

  std::optional<std::string> name;
  if (in->body.name) {
    // The folder's own id is passed as the exemption, so keeping or re-spelling its own name does
    // not clash with itself.
    auto checked = checked_name(*folders, agent, *in->body.name, id);
    if (!checked) co_return checked.error().to_response();
    name = std::move(*checked);
  }
  // Starts from the stored emoji, so a body without an emoji makes the wait expect the current one
  // unchanged; a given emoji replaces it after normalisation.
  std::optional<std::string> expected_emoji = current->emoji;
  if (in->body.emoji) {
    auto normalized = core::normalize_folder_emoji(*in->body.emoji);
    if (!normalized) co_return invalid(normalized.error()).to_response();
    expected_emoji = std::move(*normalized);
  }
  // For example, a body with only an emoji keeps expected_name as the stored name, so the wait
  // checks that the name did not change.
  const std::string expected_name = name.value_or(current->name);

  // The emoji goes untrimmed: the coordinator trims it again.
  core::cross_bot::UpdateFolder command{id, std::move(name), std::move(in->body.emoji), actor(in->user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  // The exact name: a change of letter case alone must not be taken as seen
  // while the store still holds the old spelling.
  auto visible = [&](const Folders& list) {
    const core::FolderRecord* f = find(list, id);
    // Both fields must match at once, so a store that shows the new name with the old emoji still
    // counts as not yet visible.
    return f != nullptr && f->name == expected_name && f->emoji == expected_emoji;
  };
  Outcome<Folders> now = co_await wait_for_folders(*state, agent, visible);
  if (!now) co_return now.error().to_response();
  co_return reply(Outcome<proto::cross_bot::FoldersResponse>(answer(agent, std::move(*now))));
}

asio::awaitable<http::Response> reorder_folders(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::AgentId, proto::cross_bot::ReorderFoldersRequest>(*state, req);
  if (!in) co_return std::move(in.error());
  core::AgentId agent = std::move(in->id);
  auto exists = agent_exists(*state, agent);
  if (!exists) co_return exists.error().to_response();
  auto folders = all_folders(*state);
  if (!folders) co_return folders.error().to_response();
  if (!*exists) co_return no_such_agent().to_response();
  // Used only to check the requested order against the stored folders; its result is dropped and
  // the command carries the ids as requested.
  if (auto reordered = core::apply_reorder(*folders, agent, in->body.folder_ids); !reordered) {
    co_return invalid(reordered.error()).to_response();
  }

  // Copied before the ids are moved into the command, because the predicate needs them after the
  // send.
  const std::vector<core::FolderId> wanted = in->body.folder_ids;
  core::cross_bot::ReorderFolders command{agent, std::move(in->body.folder_ids), actor(in->user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  auto visible = [&wanted](const Folders& list) {
    // The two-range std::equal needs the same length and the same order: if the request is [b, a]
    // and the store still shows [a, b], the wait keeps polling.
    return std::equal(list.begin(), list.end(), wanted.begin(), wanted.end(),
                      [](const core::FolderRecord& f, const core::FolderId& id) { return f.id == id; });
  };
  Outcome<Folders> now = co_await wait_for_folders(*state, agent, visible);
  if (!now) co_return now.error().to_response();
  co_return reply(Outcome<proto::cross_bot::FoldersResponse>(answer(std::move(agent), std::move(*now))));
}

asio::awaitable<http::Response> delete_folder(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::FolderId>(*state, req);
  if (!in) co_return std::move(in.error());
  core::FolderId id = std::move(in->id);
  auto folders = all_folders(*state);
  if (!folders) co_return folders.error().to_response();
  const core::FolderRecord* folder = find(*folders, id);
  if (folder == nullptr) co_return no_such_folder().to_response();
  const core::AgentId agent = folder->agent_id;
  // The threads filed in it, as they were before the deletion.
  auto unfiled = stored(reader(*state).load_folder_thread_ids(id));
  if (!unfiled) co_return unfiled.error().to_response();

  core::cross_bot::DeleteFolder command{id, actor(in->user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  // Satisfied as soon as the id no longer appears among the agent's folders.
  auto visible = [&id](const Folders& list) { return find(list, id) == nullptr; };
  Outcome<Folders> now = co_await wait_for_folders(*state, agent, visible);
  if (!now) co_return now.error().to_response();
  proto::cross_bot::FolderDeletedResponse out;
  // `agent` is kept as a copy and `id` is moved only now, so the predicate, which holds `id` by
  // reference, is done with it.
  out.agent_id = agent;
  out.folder_id = std::move(id);
  out.folders = std::move(*now);
  out.unfiled_thread_ids = std::move(*unfiled);
  co_return reply(Outcome<proto::cross_bot::FolderDeletedResponse>(std::move(out)));
}

}  // namespace
}  // namespace folders_impl

http::Routes folder_routes(app::SharedState state) {
  using namespace folders_impl;
  http::Routes routes;
  // The create and reorder routes are addressed by agent id; the update and delete routes by
  // folder id.
  routes.post("/api/agents/{id}/folders", bind(state, create_folder));
  routes.put("/api/agents/{id}/folders/order", bind(state, reorder_folders));
  routes.patch("/api/folders/{id}", bind(state, update_folder));
  routes.del("/api/folders/{id}", bind(state, delete_folder));
  return routes;
}

}  // namespace jov::server::resources
