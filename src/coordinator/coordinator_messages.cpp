// The road of a person's message: checks, hold directives, storage, and the
// start of its answer (a direct turn or a team batch).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/attribution.h"
#include "core/clock.h"
#include "coordinator/coordinator_impl.h"
#include "core/rules/replies.h"

namespace jov::coordinator {

// Refuses before anything is written: the thread must be in the live list, and the message needs a
// body that is not blank after trim_unicode or at least one attachment, so an attachment-only
// message with a blank body passes. A reply target must load from the store and belong to this
// thread. The attachments must resolve for sending. Any refusal carries the thread id.
std::expected<CoordinatorImpl::PersonMessage, Refusal> CoordinatorImpl::check_person_message(
    const core::ThreadId& thread_id, std::string_view body, const std::optional<core::MessageId>& reply_to_id,
    const std::vector<core::AttachmentId>& attachment_ids) const {
  const core::ThreadRecord* found = find_thread(thread_id);
  if (found == nullptr) return std::unexpected(Refusal::of(thread_id, core::CoreError::unknown_thread(thread_id)));
  if (base::trim_unicode(body).empty() && attachment_ids.empty()) {
    return std::unexpected(Refusal::of(thread_id, core::CoreError::invalid_input("message body must not be empty")));
  }
  PersonMessage out{*found, std::nullopt, {}};
  if (reply_to_id) {
    auto target = message_in_thread(thread_id, *reply_to_id);
    // The error from message_in_thread is already text: it reports a store failure, an unknown
    // message or a message of another thread, and any of these refuses the whole send.
    if (!target) return std::unexpected(Refusal{thread_id, std::move(target.error())});
    out.reply_target = std::move(*target);
  }
  auto attachments = resolve_attachments_for_send(thread_id, attachment_ids);
  if (!attachments) return std::unexpected(Refusal{thread_id, attachments.error().to_string()});
  out.attachments = std::move(*attachments);
  return out;
}

// A team message first updates the hold table and only then meets the busy check. So a hold
// directive takes effect even when the message itself is refused because a turn is running. Only a
// message that passes the busy check is stored. It is then buffered (when all responders are held
// or it was a hold directive), starts a team batch, or starts a direct answer.
boost::asio::awaitable<void> CoordinatorImpl::send_user_message_from(core::ThreadId thread_id, std::string body,
                                                                     std::vector<core::AgentId> mentions, bool all,
                                                                     std::optional<core::MessageId> reply_to_id,
                                                                     std::vector<core::AttachmentId> attachment_ids,
                                                                     std::optional<core::UserRef> actor) {
  auto checked = check_person_message(thread_id, body, reply_to_id, attachment_ids);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  // Copies: the handlers awaited below may change the thread list.
  const core::ThreadRecord thread = std::move(checked->thread);
  const std::optional<core::MessageRecord> reply_target = std::move(checked->reply_target);
  std::vector<core::AttachmentRecord> attachments = std::move(checked->attachments);
  const bool team = thread.kind == core::ThreadKind::team;

  // Candidates cover every known agent, not only the thread's members, and resolve_targets
  // combines mentions written in the body with the explicit list.
  const std::vector<core::team::MentionCandidate> candidates = mention_candidates();
  const core::team::MentionTargets targets = core::team::resolve_targets(body, candidates, mentions);
  const core::Origin origin = core::Origin::person_message(thread_id, body);

  bool stop_message = false;
  if (team) {
    const std::uint64_t now = core::now_ms();
    // Stamped before the busy check and before storage; team_hand_off reads this stamp as the
    // start of the post budget window.
    last_user_post[thread_id] = now;
    // Everyone counts as addressed when the caller passed all or the text addressed all.
    // stop_message becomes true whenever the directive holds someone, even if those agents were
    // already held.
    stop_message = co_await take_hold_directive(thread, body, all || targets.all, targets.agents, actor, now);
  }

  // A busy thread refuses the message without storing it; the error names the running turn's id.
  if (auto running = active.find(thread_id); running != active.end()) {
    co_await emit_error(thread_id, fmt::format("{} (turn {})", core::CoreError::thread_busy(thread_id).to_string(),
                                               running->second.turn.id));
    co_return;
  }

  auto responders = core::team::select_responders(thread, candidates, body, mentions, all);
  if (!responders) {
    // A team thread with a hold in place stores the message with no recipients and buffers it
    // instead of reporting that nobody can answer; other threads get the selection error.
    if (team && holds.contains(thread_id)) {
      auto stored =
          co_await persist_user_line(thread_id, body, targets, {}, origin, actor, reply_to_id, std::move(attachments));
      if (stored) buffer_message(thread_id, stored->id);
      co_return;
    }
    co_await emit_error(thread_id, responders.error().to_string());
    co_return;
  }

  auto stored = co_await persist_user_line(thread_id, body, targets, *responders, origin, actor, reply_to_id,
                                           std::move(attachments));
  // persist_user_line has already published the store error.
  if (!stored) co_return;

  const std::vector<core::AgentId> live = unheld(thread_id, *responders);
  // For example "@bob stop" makes stop_message true: the line is stored with its responders as
  // recipients, but nobody answers it and its id joins the thread's buffer.
  if (stop_message || live.empty()) {
    buffer_message(thread_id, stored->id);
    co_return;
  }
  if (team) {
    co_await start_team_batch(thread_id, live, origin, actor);
    co_return;
  }
  // A direct thread answers with only the first unheld responder.
  co_await start_direct_answer(thread_id, live.front(), body, reply_target, *stored, origin);
}

// Returns true when the directive holds anyone, even if nothing changed. Only a real change
// replaces the table, ends a running turn whose agent is newly held, publishes TeamHeld and then
// the queue.
boost::asio::awaitable<bool> CoordinatorImpl::take_hold_directive(const core::ThreadRecord& thread,
                                                                  std::string_view body, bool all,
                                                                  const std::vector<core::AgentId>& mentioned,
                                                                  const std::optional<core::UserRef>& actor,
                                                                  std::uint64_t now) {
  const core::ThreadId& thread_id = thread.id;
  const std::vector<core::AgentId> members = core::team::member_order(thread);
  const std::vector<core::AgentId>& addressed = all ? members : mentioned;
  const core::directives::HoldDirective directive = core::directives::classify_hold_directive(body, addressed);
  if (!directive.empty()) {
    core::directives::HoldTable current;
    // Works on a copy so the live table is untouched unless the directive changes something.
    if (auto it = holds.find(thread_id); it != holds.end()) current = it->second;
    core::directives::HoldChange change = core::directives::apply_hold_directive(current, directive, members, now);
    if (!change.held.empty() || !change.released.empty()) {
      // A table left empty is erased, so holds.contains(thread_id) means at least one agent is
      // held.
      if (change.holds.empty()) {
        holds.erase(thread_id);
      } else {
        holds[thread_id] = std::move(change.holds);
      }
      co_await interrupt_held(thread_id, change.held);
      core::CrossBotEvent held_event =
          core::cross_bot_event::TeamHeld{thread_id, std::move(change.held), std::move(change.released), actor};
      co_await emit_cross_bot(std::move(held_event));
      co_await emit_queue_changed(thread_id);
    }
  }
  co_return !directive.hold.empty() || directive.hold_all;
}

// Keeps the responders' order; with no hold table for the thread every responder is returned.
std::vector<core::AgentId> CoordinatorImpl::unheld(const core::ThreadId& thread_id,
                                                   const std::vector<core::AgentId>& responders) const {
  std::vector<core::AgentId> live;
  const auto held = holds.find(thread_id);
  for (const core::AgentId& responder : responders) {
    if (held == holds.end() || !held->second.contains(responder)) live.push_back(responder);
  }
  return live;
}

boost::asio::awaitable<void> CoordinatorImpl::start_direct_answer(
    const core::ThreadId& thread_id, const core::AgentId& responder, std::string_view body,
    const std::optional<core::MessageRecord>& reply_target, const core::MessageRecord& stored,
    const core::Origin& origin) {
  // The prompt is the trimmed body plus the reply context. The files come from the stored record,
  // resolved under the thread's attachment root. The turn starts at hop 0, and its result is
  // discarded.
  std::string prompt = core::with_reply_context(base::trim_unicode(body), reply_target);
  std::vector<core::ProviderAttachment> files =
      core::provider_attachments(stored.attachments, attachment_root_for(thread_id));
  (void)co_await dispatch_turn_with(thread_id, responder, std::move(prompt), std::move(files), origin, std::nullopt, 0,
                                    false);
}

boost::asio::awaitable<std::optional<core::MessageRecord>> CoordinatorImpl::persist_user_line(
    const core::ThreadId& thread_id, const std::string& body, const core::team::MentionTargets& targets,
    const std::vector<core::AgentId>& responders, const core::Origin& origin, const std::optional<core::UserRef>& actor,
    const std::optional<core::MessageId>& reply_to_id, std::vector<core::AttachmentRecord> attachments) {
  core::MessageRecord message;
  // Each attachment is tied to the id that the freshly built record already carries, before the
  // record is stored.
  for (core::AttachmentRecord& attachment : attachments) attachment.message_id = message.id;
  message.thread_id = thread_id;
  message.author = core::Author::user(actor ? std::optional<core::UserId>(actor->user) : std::nullopt);
  message.body = body;
  message.created_at_ms = core::now_ms();
  message.reply_to_id = reply_to_id;
  message.attachments = std::move(attachments);

  // On a failed append the error is published, nothing is counted, and nullopt tells the caller to
  // stop.
  if (auto appended = store->append_message(message); !appended) {
    co_await emit_error(thread_id, appended.error().to_string());
    co_return std::nullopt;
  }
  // Counting follows a successful append, so thread_messages matches stored messages.
  note_message(message);

  core::MessageAttribution attribution = core::MessageAttribution::user(message.id, thread_id);
  attribution.sender = actor;
  for (const core::AgentId& agent : targets.agents) attribution.mentions.push_back(core::AgentRef::local(agent));
  // Recipients are the selected responders, which are empty for a message buffered under a hold.
  for (const core::AgentId& agent : responders) attribution.recipients.push_back(core::AgentRef::local(agent));
  attribution.origin = origin;
  attribution.hop = 0;
  // A failed attribution save only publishes an error: the message stays stored and is still
  // announced and returned.
  if (auto saved = store->save_message_attribution(attribution); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
  }
  core::CoreEvent appended_event = core::core_event::MessageAppended{message};
  co_await emit(std::move(appended_event));
  co_return message;
}

// Acts only when the thread's running turn belongs to a newly held agent. The provider gets an
// Interrupt if a session exists. The thread's whole batch is dropped from memory and the store,
// and the turn ends as cancelled. Send and clear results are ignored.
boost::asio::awaitable<void> CoordinatorImpl::interrupt_held(const core::ThreadId& thread_id,
                                                             const std::vector<core::AgentId>& held) {
  auto running = active.find(thread_id);
  if (running == active.end() || !contains(held, running->second.turn.agent_id)) co_return;
  const core::TurnId turn_id = running->second.turn.id;
  const core::SessionKey key{thread_id, running->second.turn.agent_id};

  if (auto session = sessions.find(key); session != sessions.end()) {
    core::ProviderCommand interrupt = core::provider_command::Interrupt{turn_id};
    (void)co_await session->second.provider->send(std::move(interrupt));
  }
  batches.erase(thread_id);
  (void)store->clear_team_batch(thread_id);
  co_await emit_queue_changed(thread_id);
  co_await finish_turn(turn_id, core::TurnState::cancelled);
}

// Every responder is queued at hop 0, and queued mirrors responders. Any existing batch for the
// thread is replaced. It is stored and published before advance_team, which starts the first
// member unless a turn is running.
boost::asio::awaitable<void> CoordinatorImpl::start_team_batch(const core::ThreadId& thread_id,
                                                               const std::vector<core::AgentId>& responders,
                                                               std::optional<core::Origin> origin,
                                                               std::optional<core::UserRef> actor) {
  TeamBatch batch;
  for (const core::AgentId& agent : responders) {
    batch.responders.push_back(core::QueuedResponder{agent, 0});
    batch.queued.insert(agent);
  }
  batch.origin = std::move(origin);
  batch.actor = std::move(actor);
  batches[thread_id] = std::move(batch);
  co_await persist_batch(thread_id);
  co_await emit_queue_changed(thread_id);
  co_await advance_team(thread_id);
}

}  // namespace jov::coordinator
