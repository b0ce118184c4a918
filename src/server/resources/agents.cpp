// The agent routes: change (rename, pin, archive or unarchive, replace the
// configuration), duplicate and delete an existing agent. Each checks the
// request with the agent rules, queues one command and waits until the
// store shows the result, then answers from the store.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/rules/agent_rules.h"
#include "core/cross_bot_command.h"
#include "proto/team_requests.h"
#include "server/resources/conventions.h"
#include "server/resources/routes.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace agents_impl {
namespace {

using Agents = std::vector<core::AgentRecord>;

// This is the 503 message for every agent route whose change does not show in the store before the
// visibility deadline.
constexpr std::string_view kAgentTimeout = "agent change did not become visible in the shared store";

// Agent rule errors become 400, carrying the rule's own code and text.
ApiErrorResponse invalid(const core::AgentError& e) { return ApiErrorResponse::bad_request(e.code(), e.to_string()); }

ApiErrorResponse conflict(std::string_view code, std::string_view message) {
  return ApiErrorResponse::make(http::Status::conflict, code, message);
}

// This 404 is shared by all three routes when the addressed id is not stored.
ApiErrorResponse no_such_agent() {
  return ApiErrorResponse::make(http::Status::not_found, "agent_not_found", "no such agent");
}

// Returns a pointer into `agents`, so it is valid only while that vector lives and is not resized.
const core::AgentRecord* agent_in(const Agents& agents, const core::AgentId& id) {
  auto it = std::find_if(agents.begin(), agents.end(), [&](const core::AgentRecord& a) { return a.id == id; });
  return it == agents.end() ? nullptr : &*it;
}

// Reads the agent `id` with the stored one that `visible` accepts, until
// the deadline.
template <class Visible>
asio::awaitable<Outcome<core::AgentRecord>> wait_for_agent(const app::AppState& state, const core::AgentId& id,
                                                           Visible visible) {
  // Each poll reads just the one agent and never the whole list; a store failure becomes 500 and
  // ends the wait.
  auto read = [&]() { return stored(reader(state).load_agent(id)); };
  // An absent agent never counts as visible, so a create or duplicate keeps waiting until the
  // record appears.
  auto accept = [&](const std::optional<core::AgentRecord>& a) { return a && visible(*a); };
  Outcome<std::optional<core::AgentRecord>> found =
      co_await wait_visible<std::optional<core::AgentRecord>>(state, read, accept, kAgentTimeout);
  if (!found) co_return std::unexpected(found.error());
  // `accept` has already required a present record, so the inner optional is known to be engaged
  // here.
  co_return std::move(**found);
}

http::Response agent_answer(const Outcome<core::AgentRecord>& agent) {
  if (!agent) return agent.error().to_response();
  proto::cross_bot::AgentResponse out;
  out.agent = *agent;
  // Both success and failure are rendered through `reply`, which also covers a record that cannot
  // be written as JSON.
  return reply(Outcome<proto::cross_bot::AgentResponse>(std::move(out)));
}

asio::awaitable<http::Response> update_agent(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::AgentId, proto::cross_bot::UpdateAgentRequest>(*state, req);
  if (!in) co_return std::move(in.error());
  const core::AgentId id = std::move(in->id);
  // The full agent list is needed both to find the agent and to check a new name for uniqueness
  // against the other agents.
  auto agents = stored(reader(*state).load_agents());
  if (!agents) co_return agents.error().to_response();
  const core::AgentRecord* agent = agent_in(*agents, id);
  if (agent == nullptr) co_return no_such_agent().to_response();

  std::optional<std::string> name;
  if (in->body.name) {
    // A rename is normalized first, then checked for uniqueness against the loaded agents using
    // this agent's id; the normalized form is both sent and awaited.
    auto normalized = core::normalize_agent_name(*in->body.name);
    if (!normalized) co_return invalid(normalized.error()).to_response();
    if (auto unique = core::ensure_unique_name(*agents, *normalized, id); !unique) {
      co_return invalid(unique.error()).to_response();
    }
    name = std::move(*normalized);
  }
  const bool archived_now = agent->archived_at_ms.has_value();
  // This refuses only a real transition to archived: archiving an already archived agent, or a
  // request without `archived`, skips the last-visible check.
  if (in->body.archived == true && !archived_now && core::is_last_visible(*agents, id)) {
    co_return conflict("last_visible_agent", "the last visible agent cannot be archived").to_response();
  }
  if (in->body.config && !core::config_matches(agent->kind, *in->body.config)) {
    co_return ApiErrorResponse::bad_request("invalid_agent", "agent configuration does not match its kind")
        .to_response();
  }
  // These are the fields the store must show afterwards; omitted fields keep their current values.
  // E.g. body {"pinned":true} on an unpinned, unarchived agent expects pinned true and archived
  // false.
  const bool pinned = in->body.pinned.value_or(agent->pinned);
  const bool archived = in->body.archived.value_or(archived_now);
  // These are copied before `name` and the config move into the command, because the visibility
  // check still needs them.
  const std::optional<std::string> expected_name = name;
  const std::optional<core::AgentConfig> expected_config = in->body.config;

  core::cross_bot::UpdateAgent command{
      id, std::move(name), in->body.pinned, in->body.archived, std::move(in->body.config), actor(in->user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  // The name and config are compared only when the request changed them; pinned and archived are
  // always compared against the expected values.
  auto visible = [&](const core::AgentRecord& a) {
    return a.pinned == pinned && a.archived_at_ms.has_value() == archived &&
           (!expected_name || a.name == *expected_name) && (!expected_config || a.config.runtime_eq(*expected_config));
  };
  Outcome<core::AgentRecord> now = co_await wait_for_agent(*state, id, visible);
  co_return agent_answer(now);
}

asio::awaitable<http::Response> duplicate_agent(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::AgentId>(*state, req);
  if (!in) co_return std::move(in.error());
  const core::AgentId id = std::move(in->id);
  auto agents = stored(reader(*state).load_agents());
  if (!agents) co_return agents.error().to_response();
  const core::AgentRecord* source = agent_in(*agents, id);
  if (source == nullptr) co_return no_such_agent().to_response();

  // The copy's id is chosen here, not by the coordinator, so the wait can look the new record up
  // by that id.
  const core::AgentId copy_id = core::AgentId::generate();
  // The derived copy name is still run through the uniqueness rule before anything is queued.
  const std::string name = core::unique_copy_name(*agents, source->name);
  if (auto unique = core::ensure_unique_name(*agents, name, copy_id); !unique) {
    co_return invalid(unique.error()).to_response();
  }
  core::cross_bot::DuplicateAgent command{id, copy_id, name, actor(in->user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  // The copy counts as visible once a record with its id carries the chosen name.
  auto visible = [&name](const core::AgentRecord& a) { return a.name == name; };
  Outcome<core::AgentRecord> copy = co_await wait_for_agent(*state, copy_id, visible);
  co_return agent_answer(copy);
}

// The guards of a deletion, on what was read before the send.
Outcome<void> check_delete(const app::AppState& state, const core::AgentId& id,
                           const std::vector<core::ThreadId>& direct, const std::vector<core::ThreadRecord>& teams,
                           const std::vector<core::TurnRecord>& active) {
  // A turn blocks the deletion if the turn is the agent's own, or if it runs in one of the agent's
  // direct threads or in any team the agent belongs to.
  auto involved = [&](const core::TurnRecord& t) {
    auto is_thread = [&](const core::ThreadId& thread) { return thread == t.thread_id; };
    return t.agent_id == id || std::any_of(direct.begin(), direct.end(), is_thread) ||
           std::any_of(teams.begin(), teams.end(), [&](const core::ThreadRecord& team) { return is_thread(team.id); });
  };
  if (std::any_of(active.begin(), active.end(), involved)) {
    return std::unexpected(conflict("turn_active", "stop the active turn before deleting this agent"));
  }
  core::AgentError::LastTeamMember last;
  for (const core::ThreadRecord& team : teams) {
    // `teams` holds only teams that list the agent, so a team with one member has this agent as
    // its sole member; every such team is named in a single 409.
    if (team.members.size() == 1) last.teams.push_back(team.id.str());
  }
  if (!last.teams.empty()) {
    core::AgentError e{std::move(last)};
    return std::unexpected(conflict(e.code(), e.to_string()));
  }
  // Delegations are read only after the cheaper checks pass, and a read failure ends the check
  // with 500.
  auto delegations = stored(reader(state).load_delegations());
  if (!delegations) return std::unexpected(delegations.error());
  std::vector<core::Delegation> open = core::open_delegations_for_agent(*delegations, id, direct);
  if (!open.empty()) {
    core::AgentError::OpenDelegations blocking;
    for (const core::Delegation& d : open) blocking.delegations.push_back(d.id.str());
    core::AgentError e{std::move(blocking)};
    return std::unexpected(conflict(e.code(), e.to_string()));
  }
  return {};
}

// Whether the store no longer shows the agent, its direct threads, or it
// among the members of its teams.
Outcome<bool> agent_gone(const app::AppState& state, const core::AgentId& id, const std::vector<core::ThreadId>& direct,
                         const std::vector<core::ThreadId>& teams) {
  auto agent = stored(reader(state).load_agent(id));
  if (!agent) return std::unexpected(agent.error());
  // The agent record still existing means the deletion has not landed yet.
  if (*agent) return false;
  for (const core::ThreadId& thread : direct) {
    auto scope = stored(reader(state).thread_scope(thread));
    if (!scope) return std::unexpected(scope.error());
    // A direct thread that still has a scope is not yet removed.
    if (*scope) return false;
  }
  for (const core::ThreadId& thread : teams) {
    auto team = stored(reader(state).load_thread(thread));
    if (!team) return std::unexpected(team.error());
    // A team that is gone entirely cannot list the agent, so it is skipped rather than counted as
    // pending.
    if (!*team) continue;
    const auto& members = (*team)->members;
    if (std::any_of(members.begin(), members.end(),
                    [&](const core::TeamMemberRecord& m) { return m.agent_id == id; })) {
      return false;
    }
  }
  // Only when the agent, all its direct threads and all its team memberships are gone does the
  // wait end.
  return true;
}

asio::awaitable<http::Response> delete_agent(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::AgentId>(*state, req);
  if (!in) co_return std::move(in.error());
  const core::AgentId id = std::move(in->id);
  // All four reads happen before the existence check, so a store failure answers 500 even for an
  // id that has no agent.
  auto agent = stored(reader(*state).load_agent(id));
  if (!agent) co_return agent.error().to_response();
  auto direct_threads = stored(reader(*state).load_direct_threads(id));
  if (!direct_threads) co_return direct_threads.error().to_response();
  auto all_teams = stored(reader(*state).load_team_threads());
  if (!all_teams) co_return all_teams.error().to_response();
  auto active = stored(reader(*state).load_active_turns());
  if (!active) co_return active.error().to_response();
  if (!*agent) co_return no_such_agent().to_response();

  std::vector<core::ThreadId> direct;
  for (const core::ThreadRecord& t : *direct_threads) direct.push_back(t.id);
  std::vector<core::ThreadRecord> teams;
  // The loop is non-const so member teams can be moved out of `all_teams`, which is not used
  // again.
  for (core::ThreadRecord& t : *all_teams) {
    const bool member = std::any_of(t.members.begin(), t.members.end(),
                                    [&](const core::TeamMemberRecord& m) { return m.agent_id == id; });
    if (member) teams.push_back(std::move(t));
  }
  if (auto ok = check_delete(*state, id, direct, teams, *active); !ok) co_return ok.error().to_response();
  // Team ids are taken after the checks because check_delete needs the full records, while the
  // wait and the answer need only the ids.
  std::vector<core::ThreadId> team_ids;
  for (const core::ThreadRecord& t : teams) team_ids.push_back(t.id);

  core::cross_bot::DeleteAgent command{id, actor(in->user)};
  if (auto sent = co_await send_cross(*state, std::move(command)); !sent) co_return sent.error().to_response();
  auto read = [&]() { return agent_gone(*state, id, direct, team_ids); };
  // `agent_gone` already computes the condition, so the visibility test just passes its result
  // through.
  auto done = [](bool gone) { return gone; };
  Outcome<bool> waited = co_await wait_visible<bool>(*state, read, done, kAgentTimeout);
  if (!waited) co_return waited.error().to_response();
  proto::cross_bot::AgentDeletedResponse out;
  out.agent_id = id;
  // The answer lists the thread and team ids gathered before the command was sent, since the store
  // no longer shows them.
  out.thread_ids = std::move(direct);
  out.team_ids = std::move(team_ids);
  co_return reply(Outcome<proto::cross_bot::AgentDeletedResponse>(std::move(out)));
}

}  // namespace
}  // namespace agents_impl

http::Routes agent_routes(app::SharedState state) {
  using namespace agents_impl;
  // These three routes act on one existing agent addressed by its path id.
  http::Routes routes;
  routes.patch("/api/agents/{id}", bind(state, update_agent));
  routes.del("/api/agents/{id}", bind(state, delete_agent));
  routes.post("/api/agents/{id}/duplicate", bind(state, duplicate_agent));
  return routes;
}

}  // namespace jov::server::resources
