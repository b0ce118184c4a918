// Team batches: the answer queue of a team thread, how a completed reply is
// guarded and handed on, and how the next member's turn starts.
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/coordinator.h"

namespace jov::core {

// Runs the answer queue of team threads. team_hand_off handles a finished reply: it marks the
// author as spoken, checks the reply against the thread's post budget for each already-spoken
// member it addresses, and appends chained responders that are not held. advance_team pops the
// next responder, saves and announces the shorter queue, then dispatches that member's turn; a
// missing or empty batch ends through end_team_batch. persist_batch mirrors the in-memory batch to
// the store, clearing the stored copy when none exists.
Coordinator::TeamHandOff Coordinator::team_hand_off(const ThreadRecord& thread, const AgentId& author,
                                                    const std::string& reply, std::uint32_t hop,
                                                    const std::vector<AgentId>& members,
                                                    const std::vector<team::MentionCandidate>& candidates) {
  TeamHandOff out;
  const ThreadId& thread_id = thread.id;

  directives::HoldTable held;
  if (auto it = holds.find(thread_id); it != holds.end()) held = it->second;

  std::vector<AgentId> spoken;
  std::vector<AgentId> queued;
  auto batch = batches.find(thread_id);
  if (batch != batches.end()) {
    // The author is added only once, so spoken keeps first-reply order without duplicates.
    if (!contains(batch->second.spoken, author)) batch->second.spoken.push_back(author);
    // Without a batch, spoken stays empty, so nothing is guarded below and only the closure check
    // can refuse the reply.
    spoken = batch->second.spoken;
    queued.assign(batch->second.queued.begin(), batch->second.queued.end());
  }

  // The members this reply addresses that have already spoken in the batch.
  const team::MentionTargets targets = team::resolve_targets(reply, candidates, {});
  std::vector<AgentId> guarded;
  // Guarded agents are members the reply addresses who have already spoken, other than the author;
  // e.g. author a naming b and c where only b has spoken guards [b].
  auto guard = [&](const AgentId& agent) {
    if (agent != author && contains(members, agent) && contains(spoken, agent) && !contains(guarded, agent)) {
      guarded.push_back(agent);
    }
  };
  if (targets.all) {
    for (const AgentId& member : members) guard(member);
  }
  for (const AgentId& agent : targets.agents) guard(agent);

  const std::uint64_t now = now_ms();
  std::optional<std::uint64_t> since;
  if (auto it = last_user_post.find(thread_id); it != last_user_post.end()) since = it->second;

  auto budget = post_budgets.find(thread_id);
  // A closed_at later than now counts as zero elapsed, so the closure still applies.
  if (budget != post_budgets.end() && budget->second.closed &&
      (now >= budget->second.closed_at_ms ? now - budget->second.closed_at_ms : 0) < team_guard::kClosureMs) {
    // A closed team hands nothing on; the budget stays as it is.
    team_guard::TeamPostDecision decision = team_guard::decide_team_post(
        budget->second, team_guard::TeamPostAttempt{author, agent_label(author), reply, now, since});
    if (decision.refused) out.refusal = std::move(decision.refused->message);
    return out;
  }

  // Targets are checked in order against the thread's budget, created on first use; each
  // decision's budget is kept, including a refusing one, and the first refusal returns at once.
  for (const AgentId& target : guarded) {
    team_guard::TeamPostBudget& current = post_budgets[thread_id];
    team_guard::TeamPostDecision decision =
        team_guard::decide_team_post(current, team_guard::TeamPostAttempt{target, agent_label(target), reply, now, since});
    current = std::move(decision.budget);
    if (decision.refused) {
      out.refusal = std::move(decision.refused->message);
      return out;
    }
  }

  // Only an existing batch grows; a reply outside a batch hands nothing on, though it may still be
  // refused above.
  if (batch == batches.end()) return out;
  team_chain::ChainInput input{reply, author, members, candidates, spoken, queued, hop, false};
  for (QueuedResponder& responder : team_chain::chain_responders(input)) {
    if (held.contains(responder.agent_id)) continue;
    batch->second.queued.insert(responder.agent_id);
    batch->second.responders.push_back(responder);
    out.queued.push_back(std::move(responder));
  }
  return out;
}

boost::asio::awaitable<void> Coordinator::persist_batch(const ThreadId& thread_id) {
  auto it = batches.find(thread_id);
  if (it == batches.end()) {
    (void)store->clear_team_batch(thread_id);
    co_return;
  }
  if (auto saved = store->save_team_batch(it->second.to_state(thread_id, now_ms())); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
  }
}

boost::asio::awaitable<void> Coordinator::advance_team(const ThreadId& thread_id) {
  auto it = batches.find(thread_id);
  if (it == batches.end() || it->second.responders.empty()) {
    co_await end_team_batch(thread_id);
    co_return;
  }
  TeamBatch& batch = it->second;
  // The responder is copied before pop_front and origin before the awaits, so nothing below reads
  // through the batch reference.
  const QueuedResponder next = batch.responders.front();
  batch.responders.pop_front();
  batch.queued.erase(next.agent_id);
  std::optional<Origin> origin = batch.origin;

  // The queue is saved without the member being dispatched before that member's turn starts.
  co_await persist_batch(thread_id);
  co_await emit_queue_changed(thread_id);
  auto [text, attachments] = take_team_context(thread_id, next.agent_id);
  (void)co_await dispatch_turn_with(thread_id, next.agent_id, std::move(text), std::move(attachments),
                                    std::move(origin), std::nullopt, next.hop, true);
}

boost::asio::awaitable<void> Coordinator::end_team_batch(const ThreadId& thread_id) {
  batches.erase(thread_id);
  (void)store->clear_team_batch(thread_id);
  co_await emit_queue_changed(thread_id);
}

}  // namespace jov::core
