/*
 * Gives the team batch records their JSON tables and decides which team members an agent's reply
 * hands the word to. chain_responders filters in stages: the stop flag and the hop limit, then a
 * blank or "(pass)" reply, then mention resolution, then the choice of candidates. Each candidate
 * that has not spoken, is not queued and was not already appended is added once, at the reply's
 * hop plus one.
 */
#include "core/team_chain.h"

#include "base/text.h"
#include "json/shape.h"

namespace jov::core {

namespace {

constexpr json::Field<QueuedResponder> kResponderFields[] = {
    json::required<&QueuedResponder::agent_id>("agent_id"),
    json::required<&QueuedResponder::hop>("hop"),
};
constexpr json::Shape<QueuedResponder> kResponder{"struct QueuedResponder", kResponderFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, QueuedResponder& out) {
  return json::read_record(r, v, out, kResponder);
}
void write_json(json::Writer& w, const QueuedResponder& x) { json::write_record(w, x, kResponder); }

namespace {

constexpr json::Field<TeamBatchState> kBatchFields[] = {
    json::required<&TeamBatchState::thread_id>("thread_id"),
    json::required<&TeamBatchState::responders>("responders"),
    json::required<&TeamBatchState::spoken>("spoken"),
    json::required<&TeamBatchState::queued>("queued"),
    json::optional<&TeamBatchState::origin>("origin"),
    json::required<&TeamBatchState::updated_at_ms>("updated_at_ms"),
};
constexpr json::Shape<TeamBatchState> kBatch{"struct TeamBatchState", kBatchFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, TeamBatchState& out) { return json::read_record(r, v, out, kBatch); }
void write_json(json::Writer& w, const TeamBatchState& x) { json::write_record(w, x, kBatch); }

namespace team_chain {

std::vector<QueuedResponder> chain_responders(const ChainInput& input) {
  std::vector<QueuedResponder> chained;
  // With kHopLimit 3, a reply at hop 2 still chains agents at hop 3, and their own replies chain
  // nobody.
  if (input.stop || input.hop >= kHopLimit) return chained;
  const std::string trimmed = base::trim_unicode(input.reply);
  // Only the trimmed text is compared, so " (PASS) " chains nobody; mentions are still resolved
  // from the untrimmed reply.
  if (trimmed.empty() || base::ascii_iequals(trimmed, "(pass)")) return chained;

  // Mentions resolve against all workspace agents, so a named agent outside the team is dropped by
  // the membership test below.
  const team::MentionTargets targets = team::resolve_targets(input.reply, input.candidates, {});
  if (!targets.all && targets.agents.empty()) return chained;

  std::vector<AgentId> candidates;
  // The "@all" branch walks member order and skips agents that have spoken; the mention branch
  // keeps mention order and checks membership instead.
  if (targets.all) {
    for (const AgentId& id : input.members) {
      if (id != input.author && !contains(input.spoken, id)) candidates.push_back(id);
    }
  } else {
    for (const AgentId& id : targets.agents) {
      if (id != input.author && contains(input.members, id)) candidates.push_back(id);
    }
  }

  // Guards against an agent listed twice in the candidates, such as one mentioned twice, from
  // being queued twice.
  std::vector<AgentId> appended;
  for (AgentId& id : candidates) {
    if (contains(input.spoken, id) || contains(input.queued, id) || contains(appended, id)) continue;
    appended.push_back(id);
    // Moving out of candidates is harmless because that local vector is not read again.
    chained.push_back(QueuedResponder{std::move(id), input.hop + 1});
  }
  return chained;
}

}  // namespace team_chain

}  // namespace jov::core
