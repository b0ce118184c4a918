/*
 * Implements the team routes and the helpers other route groups reuse to find a team, normalize a
 * title and dedupe agent ids. The simple changes (update, add and remove member) are plain
 * functions that check the request against the store and return a queued command plus its ack,
 * which `queue_and_reply` sends. Creation instead awaits `send_core` and then polls the store
 * through `wait_visible` until a new team matching the request appears. Deletion checks that the
 * thread is a team and then reuses the thread-deletion routine. Reading one team combines the live
 * team-state table with the stored batches.
 */
#include "server/resources/teams.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/text.h"
#include "core/command.h"
#include "core/cross_bot_command.h"
#include "proto/team_requests.h"
#include "server/resources/routes.h"
#include "server/resources/threads.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace teams_impl {
namespace {

using proto::cross_bot::CrossBotAck;

// The acting user is resolved first, so a request without one fails before any store read; the
// store's team threads are answered unfiltered, in the order read.
Outcome<proto::cross_bot::TeamListResponse> list(const app::AppState& state, const http::Request& req) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto teams = stored(reader(state).load_team_threads());
  if (!teams) return std::unexpected(teams.error());
  proto::cross_bot::TeamListResponse out;
  out.teams = std::move(*teams);
  return out;
}

asio::awaitable<http::Response> list_teams(app::SharedState state, const http::Request& req) {
  co_return reply(list(*state, req));
}

// Whether `thread` is the team a creation request asked for.
bool is_created_team(const core::ThreadRecord& thread, const std::set<core::ThreadId>& before, const std::string& title,
                     const std::vector<core::AgentId>& members) {
  // Matches only a team thread absent from the snapshot, with the normalized title and exactly the
  // deduped members in the same order. Requested [a, b, a] becomes [a, b], so a stored team
  // listing [b, a] does not match.
  if (thread.kind != core::ThreadKind::team || before.contains(thread.id) || thread.title != title) return false;
  if (thread.members.size() != members.size()) return false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (thread.members[i].agent_id != members[i]) return false;
  }
  return true;
}

asio::awaitable<http::Response> create_team(app::SharedState state, const http::Request& req) {
  auto user = acting_user(*state, req);
  if (!user) co_return user.error().to_response();
  auto body = requests::parse_json<proto::cross_bot::CreateTeamRequest>(req);
  if (!body) co_return body.error().to_response();
  // Only a team can be the one created, so only the teams are read.
  auto teams = stored(reader(*state).load_team_threads());
  if (!teams) co_return teams.error().to_response();
  // Ids taken before the command is sent, so an existing team with the same title and members is
  // never taken for the new one.
  std::set<core::ThreadId> before;
  for (const core::ThreadRecord& t : *teams) before.insert(t.id);

  // Computed before the body's fields are moved into the command; these are the values the new
  // record is compared against. A blank or whitespace title compares as "Team".
  const std::string title = normalized_title(body->title);
  const std::vector<core::AgentId> members = dedupe_agents(body->members);
  core::client_command::CreateTeam command{std::move(body->title), std::move(body->members)};
  // If the send fails, its error is answered at once and no polling happens.
  if (auto sent = co_await send_core(*state, std::move(command)); !sent) co_return sent.error().to_response();

  // Rereads all team threads on each poll and yields the first match, or nullopt so the wait goes
  // on.
  auto read = [&]() -> Outcome<std::optional<core::ThreadRecord>> {
    auto now = stored(reader(*state).load_team_threads());
    if (!now) return std::unexpected(now.error());
    for (core::ThreadRecord& t : *now) {
      if (is_created_team(t, before, title, members)) return std::optional<core::ThreadRecord>(std::move(t));
    }
    return std::nullopt;
  };
  auto found = [](const std::optional<core::ThreadRecord>& t) { return t.has_value(); };
  const std::string_view timeout = "team creation did not become visible in the shared store";
  Outcome<std::optional<core::ThreadRecord>> team =
      co_await wait_visible<std::optional<core::ThreadRecord>>(*state, read, found, timeout);
  if (!team) co_return team.error().to_response();
  // The ack carries the new team's id and its members as stored, not as requested.
  co_return reply(Outcome<CrossBotAck>(ack(std::move(*user), (*team)->id, std::nullopt, (*team)->members)));
}

asio::awaitable<http::Response> get_team(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::ThreadId>(*state, req);
  if (!in) co_return std::move(in.error());
  core::ThreadId id = std::move(in->id);
  auto team = team_for(*state, id);
  if (!team) co_return team.error().to_response();
  proto::cross_bot::TeamResponse out;
  out.team = std::move(*team);
  // The live state from the team-state table; the stored batch below fills it only when it names
  // neither responders nor queued members.
  out.state = state->team_states->get(id);
  // Before the first queue change of this run, the stored batch tells who
  // is due to answer. A failed read is not an error here.
  if (out.state.responders.empty() && out.state.queued.empty()) {
    if (auto batches = reader(*state).load_team_batches()) {
      // Takes the first stored batch for this thread; when none exists, the state stays as the
      // table gave it.
      auto batch = std::find_if(batches->begin(), batches->end(),
                                [&](const core::TeamBatchState& b) { return b.thread_id == id; });
      if (batch != batches->end()) {
        out.state.responders = std::move(batch->responders);
        out.state.spoken = std::move(batch->spoken);
        out.state.queued = std::move(batch->queued);
        out.state.updated_at_ms = batch->updated_at_ms;
      }
    }
  }
  co_return reply(Outcome<proto::cross_bot::TeamResponse>(std::move(out)));
}

// Title and default responder pass to the command unchecked here; only the team's existence and
// kind are verified.
Outcome<Change<CrossBotAck>> update(const app::AppState& state, const http::Request& req, const core::ThreadId& id) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto team = team_for(state, id);
  if (!team) return std::unexpected(team.error());
  auto body = requests::parse_json<proto::cross_bot::UpdateTeamRequest>(req);
  if (!body) return std::unexpected(body.error());
  core::cross_bot::UpdateTeam command{id, std::move(body->title), std::move(body->default_responder), actor(*user)};
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)), ack(std::move(*user), id)};
}

// The path id is read directly; the acting user is resolved inside `update`.
asio::awaitable<http::Response> update_team(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  core::ThreadId id(std::move(*path));
  co_return co_await queue_and_reply(*state, update(*state, req, id));
}

// `team_for` runs before deletion, so an id naming a non-team thread answers 400 instead of being
// deleted through this route.
asio::awaitable<http::Response> delete_team(app::SharedState state, const http::Request& req) {
  auto in = addressed<core::ThreadId>(*state, req);
  if (!in) co_return std::move(in.error());
  core::ThreadId id = std::move(in->id);
  auto team = team_for(*state, id);
  if (!team) co_return team.error().to_response();
  // `addressed` already supplied the acting user, which the deletion routine takes along with the
  // id.
  Outcome<CrossBotAck> deleted = co_await delete_thread_record(*state, std::move(id), std::move(in->user));
  co_return reply(deleted);
}

// The agent must exist in the store, else 400 "unknown_agent" naming the id; whether it is already
// a member is not checked here.
Outcome<Change<CrossBotAck>> add(const app::AppState& state, const http::Request& req, const core::ThreadId& id) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto team = team_for(state, id);
  if (!team) return std::unexpected(team.error());
  auto body = requests::parse_json<proto::cross_bot::AddMemberRequest>(req);
  if (!body) return std::unexpected(body.error());
  auto agent = stored(reader(state).load_agent(body->agent_id));
  if (!agent) return std::unexpected(agent.error());
  if (!*agent) {
    return std::unexpected(ApiErrorResponse::bad_request("unknown_agent", "unknown agent " + body->agent_id.str()));
  }
  core::cross_bot::AddMember command{id, std::move(body->agent_id), actor(*user)};
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)), ack(std::move(*user), id)};
}

asio::awaitable<http::Response> add_member(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  core::ThreadId id(std::move(*path));
  co_return co_await queue_and_reply(*state, add(*state, req, id));
}

// Unlike `add`, the agent id from the path is not looked up; any text is passed on in the command.
Outcome<Change<CrossBotAck>> remove(const app::AppState& state, const http::Request& req, const core::ThreadId& id,
                                    core::AgentId agent) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto team = team_for(state, id);
  if (!team) return std::unexpected(team.error());
  core::cross_bot::RemoveMember command{id, std::move(agent), actor(*user)};
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)), ack(std::move(*user), id)};
}

asio::awaitable<http::Response> remove_member(app::SharedState state, const http::Request& req) {
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  core::ThreadId id(std::move(*path));
  auto agent = path_text(req, "agent_id");
  if (!agent) co_return std::move(agent.error());
  // Both path parameters must be present; a missing "agent_id" answers its error before the team
  // is read.
  co_return co_await queue_and_reply(*state, remove(*state, req, id, core::AgentId(std::move(*agent))));
}

}  // namespace
}  // namespace teams_impl

// Because the not-found check comes first, a missing thread answers 404, and only an existing
// thread of another kind answers 400.
Outcome<core::ThreadRecord> team_for(const app::AppState& state, const core::ThreadId& id) {
  using namespace teams_impl;
  auto thread = stored(reader(state).load_thread(id));
  if (!thread) return std::unexpected(thread.error());
  if (!*thread) return std::unexpected(ApiErrorResponse::make(http::Status::not_found, "not_found", "no such team"));
  if ((*thread)->kind != core::ThreadKind::team) {
    return std::unexpected(ApiErrorResponse::bad_request("not_a_team", "thread is not a team"));
  }
  return std::move(**thread);
}

std::string normalized_title(std::string_view title) {
  using namespace teams_impl;
  // For example, "  Ops  " becomes "Ops", and "" or all-whitespace becomes "Team".
  std::string trimmed = base::trim_unicode(title);
  return trimmed.empty() ? std::string("Team") : trimmed;
}

std::vector<core::AgentId> dedupe_agents(const std::vector<core::AgentId>& ids) {
  using namespace teams_impl;
  std::vector<core::AgentId> out;
  std::set<core::AgentId> seen;
  for (const core::AgentId& id : ids) {
    // `insert` reports whether the id was new, so only first occurrences are kept: [a, b, a, c, b]
    // gives [a, b, c].
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Also registers the message, hold and delegation handlers declared in teams.h, so they share this
// group's paths and the authentication layer the router puts in front of it.
http::Routes team_routes(app::SharedState state) {
  using namespace teams_impl;
  http::Routes routes;
  routes.get("/api/teams", bind(state, list_teams));
  routes.post("/api/teams", bind(state, create_team));
  routes.get("/api/teams/{id}", bind(state, get_team));
  routes.patch("/api/teams/{id}", bind(state, update_team));
  routes.del("/api/teams/{id}", bind(state, delete_team));
  routes.post("/api/teams/{id}/members", bind(state, add_member));
  routes.del("/api/teams/{id}/members/{agent_id}", bind(state, remove_member));
  routes.post("/api/teams/{id}/messages", bind(state, post_message));
  routes.post("/api/teams/{id}/hold", bind(state, set_hold));
  routes.get("/api/delegations", bind(state, list_delegations));
  routes.post("/api/delegations", bind(state, create_delegation));
  routes.get("/api/delegations/{id}", bind(state, get_delegation));
  routes.post("/api/delegations/{id}/cancel", bind(state, cancel_delegation));
  return routes;
}

}  // namespace jov::server::resources
