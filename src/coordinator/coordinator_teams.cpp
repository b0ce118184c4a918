// Team batches: the answer queue of a team thread, how a completed reply is
// guarded and handed on, and how the next member's turn starts.
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

CoordinatorImpl::TeamHandOff CoordinatorImpl::team_hand_off(const core::ThreadRecord& thread,
                                                            const core::AgentId& author, std::string_view reply,
                                                            const core::team::MentionTargets& mentions,
                                                            const core::team_guard::PostText& post, std::uint32_t hop,
                                                            const std::vector<core::AgentId>& members) {
  TeamHandOff out;
  const core::ThreadId& thread_id = thread.id;

  core::directives::HoldTable held;
  if (auto it = holds.find(thread_id); it != holds.end()) held = it->second;

  std::vector<core::AgentId> spoken;
  std::vector<core::AgentId> queued;
  auto batch = batches.find(thread_id);
  if (batch != batches.end()) {
    if (!contains(batch->second.spoken, author)) batch->second.spoken.push_back(author);
    spoken = batch->second.spoken;
    queued.assign(batch->second.queued.begin(), batch->second.queued.end());
  }

  // The members this reply addresses that have already spoken in the batch.
  std::vector<core::AgentId> guarded;
  auto guard = [&](const core::AgentId& agent) {
    if (agent != author && contains(members, agent) && contains(spoken, agent) && !contains(guarded, agent)) {
      guarded.push_back(agent);
    }
  };
  if (mentions.all) {
    for (const core::AgentId& member : members) guard(member);
  }
  for (const core::AgentId& agent : mentions.agents) guard(agent);

  const std::uint64_t now = core::now_ms();
  std::optional<std::uint64_t> since;
  if (auto it = last_user_post.find(thread_id); it != last_user_post.end()) since = it->second;

  auto budget = post_budgets.find(thread_id);
  if (budget != post_budgets.end() && budget->second.closed &&
      (now >= budget->second.closed_at_ms ? now - budget->second.closed_at_ms : 0) < core::team_guard::kClosureMs) {
    // A closed team hands nothing on; the decision only drops expired records.
    core::team_guard::TeamPostDecision decision = core::team_guard::decide_team_post(
        budget->second, core::team_guard::TeamPostAttempt{author, agent_label(author), post, now, since});
    if (decision.refused) out.refusal = std::move(decision.refused->message);
    return out;
  }

  for (const core::AgentId& target : guarded) {
    core::team_guard::TeamPostDecision decision = core::team_guard::decide_team_post(
        post_budgets[thread_id], core::team_guard::TeamPostAttempt{target, agent_label(target), post, now, since});
    if (decision.refused) {
      out.refusal = std::move(decision.refused->message);
      return out;
    }
  }

  if (batch == batches.end()) return out;
  core::team_chain::ChainInput input{reply, mentions, author, members, spoken, queued, hop, false};
  for (core::QueuedResponder& responder : core::team_chain::chain_responders(input)) {
    if (held.contains(responder.agent_id)) continue;
    batch->second.queued.insert(responder.agent_id);
    batch->second.responders.push_back(responder);
    out.queued.push_back(std::move(responder));
  }
  return out;
}

boost::asio::awaitable<void> CoordinatorImpl::persist_batch(const core::ThreadId& thread_id) {
  auto it = batches.find(thread_id);
  if (it == batches.end()) {
    (void)store->clear_team_batch(thread_id);
    co_return;
  }
  if (auto saved = store->save_team_batch(it->second.to_state(thread_id, core::now_ms())); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
  }
}

boost::asio::awaitable<void> CoordinatorImpl::advance_team(const core::ThreadId& thread_id) {
  // The next member answers once the thread's running turn has ended (whose
  // end advances the batch again).
  if (active.contains(thread_id)) co_return;
  auto it = batches.find(thread_id);
  // A member held after it was queued answers no more: it leaves the queue
  // when it reaches the front ("@bob stop" also stops bob's queued answer).
  // Either branch below stores the shorter queue and publishes it.
  if (auto held = holds.find(thread_id); it != batches.end() && held != holds.end()) {
    TeamBatch& batch = it->second;
    while (!batch.responders.empty() && held->second.contains(batch.responders.front().agent_id)) {
      batch.queued.erase(batch.responders.front().agent_id);
      batch.responders.pop_front();
    }
  }
  if (it == batches.end() || it->second.responders.empty()) {
    co_await end_team_batch(thread_id);
    co_return;
  }
  TeamBatch& batch = it->second;
  const core::QueuedResponder next = batch.responders.front();
  batch.responders.pop_front();
  batch.queued.erase(next.agent_id);
  std::optional<core::Origin> origin = batch.origin;

  co_await persist_batch(thread_id);
  co_await emit_queue_changed(thread_id);
  auto [text, attachments] = take_team_context(thread_id, next.agent_id);
  (void)co_await dispatch_turn_with(thread_id, next.agent_id, std::move(text), std::move(attachments),
                                    std::move(origin), std::nullopt, next.hop, true);
}

boost::asio::awaitable<void> CoordinatorImpl::end_team_batch(const core::ThreadId& thread_id) {
  batches.erase(thread_id);
  (void)store->clear_team_batch(thread_id);
  co_await emit_queue_changed(thread_id);
}

}  // namespace jov::coordinator
