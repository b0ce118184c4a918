/*
 * Turns one agent's team reply into the responders it queues next. Early returns end the chain on
 * `stop`, at the hop limit, on an empty or "(pass)" reply, or when nothing usable is mentioned.
 * Candidates come from member order for "@all", otherwise from mention order. They are then
 * filtered against agents that have spoken, are queued or were already appended.
 */
#include "core/rules/team_chain.h"

#include "base/text.h"

namespace jov::core {

namespace team_chain {

std::vector<QueuedResponder> chain_responders(const ChainInput& input) {
  std::vector<QueuedResponder> chained;
  if (input.stop || input.hop >= kHopLimit) return chained;
  const std::string_view trimmed = base::trim_unicode_view(input.reply);
  if (trimmed.empty() || base::ascii_iequals(trimmed, "(pass)")) return chained;

  const team::MentionTargets& targets = input.mentions;
  if (!targets.all && targets.agents.empty()) return chained;

  std::vector<AgentId> candidates;
  if (targets.all) {
    for (const AgentId& id : input.members) {
      if (id != input.author && !contains(input.spoken, id)) candidates.push_back(id);
    }
  } else {
    for (const AgentId& id : targets.agents) {
      if (id != input.author && contains(input.members, id)) candidates.push_back(id);
    }
  }

  std::vector<AgentId> appended;
  // Moving from `candidates` is harmless, since that local list is not read after this loop. For
  // example, a reply at hop 1 naming B and C while C is queued yields only B, at hop 2.
  for (AgentId& id : candidates) {
    if (contains(input.spoken, id) || contains(input.queued, id) || contains(appended, id)) continue;
    appended.push_back(id);
    chained.push_back(QueuedResponder{std::move(id), input.hop + 1});
  }
  return chained;
}

}  // namespace team_chain

}  // namespace jov::core
