// The road of a person's message: checks, hold directives, storage, and the
// start of its answer (a direct turn or a team batch).
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/attribution.h"
#include "core/clock.h"
#include "core/coordinator.h"
#include "core/replies.h"

namespace jov::core {

// Takes a person's message through validation, team hold directives, storage and the start of its
// answer. In a team thread any hold or release in the text is applied first. A running turn then
// refuses the message; otherwise responders are chosen and the line is stored through
// persist_user_line. Held responders are filtered out, and if none remain or the message was
// itself a hold, the stored message is buffered instead of answered. A team thread then starts a
// batch through start_team_batch and advance_team; a direct thread dispatches one turn to the
// first live responder.
boost::asio::awaitable<void> Coordinator::send_user_message_from(ThreadId thread_id, std::string body,
                                                                 std::vector<AgentId> mentions, bool all,
                                                                 std::optional<MessageId> reply_to_id,
                                                                 std::vector<AttachmentId> attachment_ids,
                                                                 std::optional<UserRef> actor) {
  // A copy: the handlers awaited below may change the thread list.
  const ThreadRecord* found = find_thread(thread_id);
  if (found == nullptr) {
    co_await emit_error(thread_id, CoreError::unknown_thread(thread_id).to_string());
    co_return;
  }
  const ThreadRecord thread = *found;
  const bool team = thread.kind == ThreadKind::team;

  // Trimming makes a whitespace-only body count as empty, but such a body is still accepted when
  // at least one attachment comes with it.
  if (base::trim_unicode(body).empty() && attachment_ids.empty()) {
    co_await emit_error(thread_id, CoreError::invalid_input("message body must not be empty").to_string());
    co_return;
  }

  std::optional<MessageRecord> reply_target;
  if (reply_to_id) {
    auto target = find_in_thread(messages, thread_id, *reply_to_id);
    if (!target) {
      co_await emit_error(thread_id, target.error().to_string());
      co_return;
    }
    reply_target = std::move(*target);
  }

  auto attachments = resolve_attachments_for_send(thread_id, attachment_ids);
  if (!attachments) {
    co_await emit_error(thread_id, attachments.error().to_string());
    co_return;
  }

  const std::vector<team::MentionCandidate> candidates = mention_candidates();
  // Targets combine names found in the body with the explicit mentions list; the same candidates
  // are used again by select_responders below.
  const team::MentionTargets targets = team::resolve_targets(body, candidates, mentions);
  const Origin origin = Origin::person_message(thread_id, body);

  bool stop_message = false;
  if (team) {
    const std::uint64_t now = now_ms();
    // Recorded before any later check can refuse the message, so even a post refused as busy
    // updates the time team_hand_off passes on as since.
    last_user_post[thread_id] = now;
    const std::vector<AgentId> members = team::member_order(thread);
    // With all set, or an everyone target in the body, a hold directive addresses every member;
    // otherwise only the named agents.
    const std::vector<AgentId>& addressed = (all || targets.all) ? members : targets.agents;
    const directives::HoldDirective directive = directives::classify_hold_directive(body, addressed);
    if (!directive.empty()) {
      directives::HoldTable current;
      if (auto it = holds.find(thread_id); it != holds.end()) current = it->second;
      directives::HoldChange change = directives::apply_hold_directive(current, directive, members, now);
      if (!change.held.empty() || !change.released.empty()) {
        // An empty resulting table is erased rather than stored, so holds.contains(thread_id)
        // below implies at least one held agent whenever this code made the change.
        if (change.holds.empty()) {
          holds.erase(thread_id);
        } else {
          holds[thread_id] = std::move(change.holds);
        }
        // The interrupt runs before the event is published, so a running turn of a newly held
        // agent is cancelled first.
        co_await interrupt_held(thread_id, change.held);
        CrossBotEvent held_event =
            cross_bot_event::TeamHeld{thread_id, std::move(change.held), std::move(change.released), actor};
        co_await emit_cross_bot(std::move(held_event));
        co_await emit_queue_changed(thread_id);
      }
    }
    // Taken from the directive, not from the change: a hold that repeats an existing hold still
    // keeps this message from being answered.
    stop_message = !directive.hold.empty() || directive.hold_all;
  }

  // The busy check comes after hold handling, so a hold sent during a running turn still takes
  // effect, and interrupt_held may already have finished that turn, even if the message is refused
  // here.
  if (auto running = active.find(thread_id); running != active.end()) {
    co_await emit_error(thread_id, fmt::format("{} (turn {})", CoreError::thread_busy(thread_id).to_string(),
                                               running->second.turn.id));
    co_return;
  }

  auto responders = team::select_responders(thread, candidates, body, mentions, all);
  if (!responders) {
    // With no responder chosen but holds in place, the line is still stored with no recipients and
    // buffered instead of rejected.
    if (team && holds.contains(thread_id)) {
      auto stored = co_await persist_user_line(thread_id, body, targets, {}, origin, actor, reply_to_id,
                                               std::move(*attachments));
      if (stored) buffer_message(thread_id, stored->id);
      co_return;
    }
    co_await emit_error(thread_id, responders.error().to_string());
    co_return;
  }

  auto stored = co_await persist_user_line(thread_id, body, targets, *responders, origin, actor, reply_to_id,
                                           std::move(*attachments));
  if (!stored) co_return;

  std::vector<AgentId> live;
  const auto held = holds.find(thread_id);
  for (const AgentId& responder : *responders) {
    // Responders held in this thread are dropped; e.g. responders [a, b] with a held leave live =
    // [b].
    if (held == holds.end() || !held->second.contains(responder)) live.push_back(responder);
  }

  if (stop_message || live.empty()) {
    buffer_message(thread_id, stored->id);
    co_return;
  }
  if (team) {
    co_await start_team_batch(thread_id, live, origin, actor);
    co_return;
  }
  // Reply context is used only on this direct path: the trimmed body is combined with the reply
  // target, and the stored attachments are resolved under the thread's attachment root.
  std::string prompt = with_reply_context(base::trim_unicode(body), reply_target);
  std::vector<ProviderAttachment> files = provider_attachments(stored->attachments, attachment_root_for(thread_id));
  (void)co_await dispatch_turn_with(thread_id, live.front(), std::move(prompt), std::move(files), origin,
                                    std::nullopt, 0, false);
}

boost::asio::awaitable<std::optional<MessageRecord>> Coordinator::persist_user_line(
    const ThreadId& thread_id, const std::string& body, const team::MentionTargets& targets,
    const std::vector<AgentId>& responders, const Origin& origin, const std::optional<UserRef>& actor,
    const std::optional<MessageId>& reply_to_id, std::vector<AttachmentRecord> attachments) {
  // Each attachment is stamped with the new record's id before being moved into it, so every one
  // refers back to this message.
  MessageRecord message;
  for (AttachmentRecord& attachment : attachments) attachment.message_id = message.id;
  message.thread_id = thread_id;
  message.author = Author::user(actor ? std::optional<UserId>(actor->user) : std::nullopt);
  message.body = body;
  message.created_at_ms = now_ms();
  message.reply_to_id = reply_to_id;
  message.attachments = std::move(attachments);

  // The in-memory list grows only after the store accepts the message; a failed append emits the
  // error and returns nullopt.
  if (auto appended = store->append_message(message); !appended) {
    co_await emit_error(thread_id, appended.error().to_string());
    co_return std::nullopt;
  }
  messages.push_back(message);

  MessageAttribution attribution = MessageAttribution::user(message.id, thread_id);
  attribution.sender = actor;
  // Mentions hold only individually resolved agents, so an everyone target is not expanded;
  // recipients are the chosen responders.
  for (const AgentId& agent : targets.agents) attribution.mentions.push_back(AgentRef::local(agent));
  for (const AgentId& agent : responders) attribution.recipients.push_back(AgentRef::local(agent));
  attribution.origin = origin;
  attribution.hop = 0;
  // A failed attribution save is reported but does not stop the message from being announced and
  // returned.
  if (auto saved = store->save_message_attribution(attribution); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
  }
  CoreEvent appended_event = core_event::MessageAppended{message};
  co_await emit(std::move(appended_event));
  co_return message;
}

boost::asio::awaitable<void> Coordinator::interrupt_held(const ThreadId& thread_id,
                                                         const std::vector<AgentId>& held) {
  // Does nothing unless the thread's running turn belongs to one of the newly held agents.
  auto running = active.find(thread_id);
  if (running == active.end() || !contains(held, running->second.turn.agent_id)) co_return;
  const TurnId turn_id = running->second.turn.id;
  const SessionKey key{thread_id, running->second.turn.agent_id};

  if (auto session = sessions.find(key); session != sessions.end()) {
    ProviderCommand interrupt = provider_command::Interrupt{turn_id};
    (void)co_await session->second->send(std::move(interrupt));
  }
  // The whole batch is dropped, not just the held agent, so every other queued responder in this
  // thread loses its place too.
  batches.erase(thread_id);
  (void)store->clear_team_batch(thread_id);
  co_await emit_queue_changed(thread_id);
  co_await finish_turn(turn_id, TurnState::cancelled);
}

boost::asio::awaitable<void> Coordinator::start_team_batch(const ThreadId& thread_id,
                                                           const std::vector<AgentId>& responders,
                                                           std::optional<Origin> origin,
                                                           std::optional<UserRef> actor) {
  TeamBatch batch;
  for (const AgentId& agent : responders) {
    batch.responders.push_back(QueuedResponder{agent, 0});
    batch.queued.insert(agent);
  }
  batch.origin = std::move(origin);
  batch.actor = std::move(actor);
  batches[thread_id] = std::move(batch);
  // The batch is saved and announced before advance_team pops its first responder and dispatches
  // that turn.
  co_await persist_batch(thread_id);
  co_await emit_queue_changed(thread_id);
  co_await advance_team(thread_id);
}

}  // namespace jov::core
