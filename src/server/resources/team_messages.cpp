// POST /api/teams/{id}/messages posts a person's message into a team;
// POST /api/teams/{id}/hold holds or releases team members. Both answer
// once the command is queued; which members answer, what a hold interrupts
// and every event that follows are the coordinator's.
#include <utility>
#include <vector>

#include "core/cross_bot_command.h"
#include "core/rules/team.h"
#include "proto/message_requests.h"
#include "server/requests/message_checks.h"
#include "server/resources/teams.h"
#include "server/requests/support.h"

namespace jov::server::resources {
namespace asio = boost::asio;

// This file's own handlers and helpers, apart from those of the other route
// files compiled with it in one unit.
namespace team_messages_impl {
namespace {

using proto::cross_bot::CrossBotAck;

// The recipient check: somebody must be addressed, unambiguously, on this
// server. The result is only checked; the coordinator chooses again.
Outcome<void> check_recipients(const core::ThreadRecord& team, const std::vector<core::AgentRecord>& agents,
                               const proto::cross_bot::PostMessageRequest& body) {
  std::vector<core::team::MentionCandidate> roster;
  roster.reserve(agents.size());
  for (const core::AgentRecord& a : agents) roster.push_back(core::team::MentionCandidate{a.id, a.name});
  auto chosen = core::team::select_responders(team, roster, body.body, body.mentions, body.all);
  if (chosen) return {};
  const bool remote = chosen.error().kind() == core::CoreError::Kind::remote_unsupported;
  return std::unexpected(
      ApiErrorResponse::bad_request(remote ? "remote_unsupported" : "invalid_target", chosen.error().to_string()));
}

Outcome<Change<CrossBotAck>> post(const app::AppState& state, const http::Request& req, const core::ThreadId& id) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto team = team_for(state, id);
  if (!team) return std::unexpected(team.error());
  auto body = requests::parse_json<proto::cross_bot::PostMessageRequest>(req);
  if (!body) return std::unexpected(body.error());

  // Read again: the team may have changed, or gone, since the lookup. Gone,
  // the recipients are not checked and the attachment check refuses.
  auto again = stored(reader(state).load_thread(id));
  if (!again) return std::unexpected(again.error());
  if (*again) {
    auto agents = stored(reader(state).load_agents());
    if (!agents) return std::unexpected(agents.error());
    if (auto ok = check_recipients(**again, *agents, *body); !ok) return std::unexpected(ok.error());
  }
  if (body->reply_to_id) {
    auto target = requests::validate_message_target(reader(state), id, *body->reply_to_id);
    if (!target) return std::unexpected(target.error());
  }
  auto attached = requests::validate_attachment_targets(reader(state), state.attachment_limits, again->has_value(), id,
                                                        body->attachment_ids);
  if (!attached) return std::unexpected(attached.error());

  core::cross_bot::PostMessage command{
      .thread_id = id,
      .body = std::move(body->body),
      .mentions = std::move(body->mentions),
      .all = body->all,
      .reply_to_id = std::move(body->reply_to_id),
      .attachment_ids = std::move(body->attachment_ids),
      .actor = actor(*user),
  };
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)), ack(std::move(*user), id)};
}

Outcome<Change<CrossBotAck>> hold(const app::AppState& state, const http::Request& req, const core::ThreadId& id) {
  auto user = acting_user(state, req);
  if (!user) return std::unexpected(user.error());
  auto team = team_for(state, id);
  if (!team) return std::unexpected(team.error());
  auto body = requests::parse_json<proto::cross_bot::SetHoldRequest>(req);
  if (!body) return std::unexpected(body.error());
  // The agents go as given: unknown ids, non-members and repeats are the
  // coordinator's to judge, and an empty list holds every member.
  core::cross_bot::SetHold command{
      .thread_id = id, .agents = std::move(body->agents), .hold = body->hold, .all = body->all, .actor = actor(*user)};
  return Change<CrossBotAck>{core::CrossBotCommand(std::move(command)), ack(std::move(*user), id)};
}

}  // namespace
}  // namespace team_messages_impl

asio::awaitable<http::Response> post_message(app::SharedState state, const http::Request& req) {
  using namespace team_messages_impl;
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  co_return co_await queue_and_reply(*state, post(*state, req, core::ThreadId(std::move(*path))));
}

asio::awaitable<http::Response> set_hold(app::SharedState state, const http::Request& req) {
  using namespace team_messages_impl;
  auto path = path_text(req, "id");
  if (!path) co_return std::move(path.error());
  co_return co_await queue_and_reply(*state, hold(*state, req, core::ThreadId(std::move(*path))));
}

}  // namespace jov::server::resources
