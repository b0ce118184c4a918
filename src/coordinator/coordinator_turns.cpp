// Turns: dispatch to a provider session (spawning one when needed), the
// provider events of running turns, permission answers, and the end of a
// turn.
#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "core/attribution.h"
#include "core/clock.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

namespace {

// Asks the factory for a session and reports the outcome; one per spawn.
boost::asio::awaitable<void> spawn_session(core::AgentRecord agent, std::shared_ptr<core::ProviderFactory> factory,
                                           rt::Sender<SpawnOutcome> outcomes, rt::Sender<core::ProviderEvent> events,
                                           SessionOf of, core::TurnId turn_id) {
  auto spawned = co_await factory->spawn(agent, std::move(events));
  SpawnOutcome outcome{std::move(of), std::move(turn_id), std::unexpected(std::string())};
  if (spawned) {
    outcome.session = std::move(*spawned);
  } else {
    outcome.session = std::unexpected(spawned.error().to_string());
  }
  // A closed queue drops the outcome, and the session with it.
  (void)co_await outcomes.send(std::move(outcome));
}

// Tags each event of one session with the session and passes it on; ends
// when the session's queue or the coordinator's queue closes. Whatever the
// session has queued is passed on in one hand-over.
boost::asio::awaitable<void> relay_session_events(SessionOf from, rt::Receiver<core::ProviderEvent> events,
                                                  rt::Sender<TaggedProviderEvent> tagged) {
  std::vector<TaggedProviderEvent> batch;
  while (auto event = co_await events.recv()) {
    batch.push_back(TaggedProviderEvent{from, std::move(*event)});
    while (batch.size() < kCoordinatorQueueCapacity) {
      auto more = events.try_recv();
      if (!more) break;
      batch.push_back(TaggedProviderEvent{from, std::move(*more)});
    }
    auto sent = co_await tagged.send_all(batch);
    if (!sent) co_return;
  }
}

// A live turn given `running` or `waiting_permission` as its end failed.
core::TurnState final_state(core::TurnState state) { return is_live(state) ? core::TurnState::failed : state; }

}  // namespace

boost::asio::awaitable<bool> CoordinatorImpl::dispatch_turn_with(core::ThreadId thread_id, core::AgentId agent_id,
                                                                 std::string text,
                                                                 std::vector<core::ProviderAttachment> attachments,
                                                                 std::optional<core::Origin> origin,
                                                                 std::optional<core::DelegationId> delegation,
                                                                 std::uint32_t hop, bool chain) {
  // One running turn per thread: a new turn never replaces a running one.
  if (auto running = active.find(thread_id); running != active.end()) {
    co_await emit_error(thread_id, fmt::format("{} (turn {})", core::CoreError::thread_busy(thread_id).to_string(),
                                               running->second.turn.id));
    co_return false;
  }
  core::TurnRecord turn;
  turn.thread_id = thread_id;
  turn.agent_id = agent_id;
  turn.state = core::TurnState::running;
  turn.started_at_ms = core::now_ms();
  if (auto saved = store->save_turn(turn); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
    co_return false;
  }
  replace_turn(turn);
  core::CoreEvent started_event = core::core_event::TurnStarted{turn};
  co_await emit(std::move(started_event));

  ActiveTurn running;
  running.turn = turn;
  running.text = std::move(text);
  running.attachments = std::move(attachments);
  running.origin = std::move(origin);
  running.delegation = std::move(delegation);
  running.hop = hop;
  running.chain = chain;
  active.insert_or_assign(thread_id, std::move(running));

  const core::SessionKey key{thread_id, agent_id};
  if (auto session = sessions.find(key); session != sessions.end()) {
    const SessionOf to{key, session->second.spawn};
    const ActiveTurn& started = active.at(thread_id);
    core::ProviderCommand start =
        core::provider_command::StartTurn{thread_id, turn.id, started.text, started.attachments};
    auto sent = co_await session->second.provider->send(std::move(start));
    // Its session has ended and the turn never reached it.
    if (!sent) co_await restart_turn(to, turn.id, sent.error().to_string());
    co_return true;
  }
  if (auto pending = pending_spawns.find(key); pending != pending_spawns.end()) {
    pending->second.turn_id = turn.id;
    co_return true;
  }
  co_await start_provider_turn(key, turn.id);
  co_return true;
}

boost::asio::awaitable<void> CoordinatorImpl::start_provider_turn(const core::SessionKey& key,
                                                                  const core::TurnId& turn_id) {
  const core::AgentRecord* found = find_agent(key.agent_id);
  if (found == nullptr) {
    co_await fail_active_turn(
        key.thread_id, turn_id,
        core::CoreError::invalid_input(fmt::format("unknown agent {}", key.agent_id)).to_string());
    co_return;
  }
  core::AgentRecord agent = *found;
  if (workspaces) {
    if (auto assigned = workspaces->assign(agent); !assigned) {
      co_await fail_active_turn(key.thread_id, turn_id, assigned.error().to_string());
      co_return;
    }
  }
  const SessionOf of{key, ++spawns_started};
  pending_spawns[key] = PendingSpawn{turn_id, of.spawn};
  auto [session_tx, session_rx] = rt::channel<core::ProviderEvent>(executor_, kCoordinatorQueueCapacity);
  // Both tasks belong to `session_tasks`: the relay ends with the session's
  // event queue, the spawn once it handed over its outcome, and `run` stops
  // whatever still runs when the coordinator ends. The group refuses new
  // tasks only once `run` is past its loop, where no turn starts.
  const std::string name = fmt::format("{} in {}", key.agent_id, key.thread_id);
  session_tasks.spawn(relay_session_events(of, std::move(session_rx), provider_tx), "session relay " + name);
  session_tasks.spawn(spawn_session(std::move(agent), factory, spawn_tx, std::move(session_tx), of, turn_id),
                      "session spawn " + name);
}

LiveSession* CoordinatorImpl::live_session(const SessionOf& session) {
  auto it = sessions.find(session.key);
  if (it == sessions.end() || it->second.spawn != session.spawn) return nullptr;
  return &it->second;
}

void CoordinatorImpl::forget_session(const SessionOf& session) {
  auto it = sessions.find(session.key);
  if (it != sessions.end() && it->second.spawn == session.spawn) sessions.erase(it);
}

boost::asio::awaitable<void> CoordinatorImpl::handle_provider_event(SessionOf from, core::ProviderEvent event) {
  const core::SessionKey& key = from.key;
  using namespace core::provider_event;
  // One overload per event, no catch-all: an event without a handler does not compile.
  boost::asio::awaitable<void> handled = std::visit(
      base::Overloaded{
          // A ready session needs nothing: its turn went out with the spawn's outcome.
          [](SessionReady&) -> boost::asio::awaitable<void> { co_return; },
          [this](TextDelta& delta) { return on_text_delta(std::move(delta)); },
          [this](ThoughtDelta& thought) { return on_thought_delta(std::move(thought)); },
          [this, &from](PermissionRequest& request) {
            return on_permission_requested(from, std::move(request.permission));
          },
          [this](TurnFinished& finished) { return finish_turn(finished.turn_id, finished.state); },
          [this, &key](QuietNotice& quiet) { return on_quiet_notice(key, std::move(quiet)); },
          [this, &from](Failure& failure) { return on_provider_error(from, std::move(failure)); },
          [this, &from](TurnReturned& returned) {
            return restart_turn(from, returned.turn_id, std::move(returned.reason));
          },
      },
      event);
  co_await std::move(handled);
}

boost::asio::awaitable<void> CoordinatorImpl::on_text_delta(core::provider_event::TextDelta delta) {
  ActiveTurn* running = find_active(delta.turn_id);
  if (running == nullptr) co_return;
  running->reply.append(delta.text);
  core::CoreEvent published = core::core_event::TurnDelta{std::move(delta.turn_id), std::move(delta.text)};
  co_await emit(std::move(published));
}

boost::asio::awaitable<void> CoordinatorImpl::on_quiet_notice(const core::SessionKey& key,
                                                              core::provider_event::QuietNotice quiet) {
  if (!is_active(quiet.turn_id)) co_return;
  core::ThreadId thread = thread_of(quiet.turn_id).value_or(key.thread_id);
  core::CoreEvent published = core::core_event::TurnActivity{std::move(thread), std::move(quiet.turn_id),
                                                             quiet.quiet_for_ms, quiet.elapsed_ms,
                                                             std::move(quiet.message)};
  co_await emit(std::move(published));
}

boost::asio::awaitable<void> CoordinatorImpl::on_thought_delta(core::provider_event::ThoughtDelta delta) {
  ActiveTurn* running = find_active(delta.turn_id);
  if (running == nullptr) co_return;
  const std::uint64_t now = core::now_ms();
  const core::ThreadId thread_id = running->turn.thread_id;
  const core::AgentId agent_id = running->turn.agent_id;

  std::optional<core::CoreError> failure;
  if (running->thoughts.push(delta.section, delta.text)) {
    const std::uint64_t since = now >= running->flushed_at_ms ? now - running->flushed_at_ms : 0;
    if (!running->flushed_section || *running->flushed_section != delta.section || since >= kThoughtFlushSpacingMs) {
      running->flushed_section = delta.section;
      if (auto flushed = flush_thoughts(*store, *running, now); flushed) {
        running->thoughts.changed.clear();
        running->flushed_at_ms = now;
      } else {
        failure = flushed.error();
      }
    }
  }
  if (!running->thoughts.sections.empty()) {
    thought_counts[delta.turn_id] =
        ThoughtCount{static_cast<std::uint32_t>(running->thoughts.sections.size()), thread_id, agent_id};
  }
  if (failure) co_await emit_error(thread_id, failure->to_string());
  core::CoreEvent published = core::core_event::TurnThought{thread_id, std::move(delta.turn_id), agent_id,
                                                            delta.section, std::move(delta.text)};
  co_await emit(std::move(published));
}

boost::asio::awaitable<void> CoordinatorImpl::on_permission_requested(const SessionOf& from,
                                                                      core::PermissionRecord record) {
  const core::SessionKey& key = from.key;
  auto running = active.find(key.thread_id);
  const bool belongs = running != active.end() && running->second.turn.id == record.turn_id &&
                       running->second.turn.agent_id == key.agent_id && thread_of(record.turn_id) == key.thread_id;

  if (belongs) {
    record.status = core::PermissionStatus::pending;
    auto saved = store->save_permission(record);
    upsert_permission(record);
    running->second.turn.state = core::TurnState::waiting_permission;
    const core::TurnRecord waiting = running->second.turn;
    auto turn_saved = store->save_turn(waiting);
    replace_turn(waiting);
    if (!saved) co_await emit_error(key.thread_id, saved.error().to_string());
    if (!turn_saved) co_await emit_error(key.thread_id, turn_saved.error().to_string());
    core::CoreEvent requested = core::core_event::PermissionRequested{std::move(record)};
    co_await emit(std::move(requested));
    co_return;
  }

  // A request of a turn that is not the session's running turn: denied at
  // once, without telling clients; the answer goes to the session that asked,
  // when it is still live.
  record.status = core::PermissionStatus::denied;
  auto saved = store->save_permission(record);
  upsert_permission(record);
  if (!saved) co_await emit_error(key.thread_id, saved.error().to_string());
  if (LiveSession* session = live_session(from)) {
    core::ProviderCommand deny = core::provider_command::AnswerPermission{record.id, core::PermissionDecision::deny};
    auto sent = co_await session->provider->send(std::move(deny));
    if (!sent) co_await emit_error(key.thread_id, sent.error().to_string());
  }
}

boost::asio::awaitable<void> CoordinatorImpl::on_provider_error(const SessionOf& from,
                                                                core::provider_event::Failure failure) {
  const core::SessionKey& key = from.key;
  const bool ended = failure.session_ended;
  // The turn the failure ends: the one it names. An ending session names
  // the turn it ran and gives back the ones it never started
  // (TurnReturned), so a turn it does not name is not its to fail: it may be
  // one sent as the session ended, which a new session is to serve. Taken
  // before anything ends, because ending a turn runs the schedulers, which
  // may start a new turn for the same thread and agent.
  std::optional<core::TurnId> failed;
  if (failure.turn_id && thread_of(*failure.turn_id) == key.thread_id && is_active(*failure.turn_id)) {
    failed = *failure.turn_id;
  }
  if (ended) {
    // Forgotten first, so a turn started for the key from here on gets a new
    // session. It said it ended: it gets no Shutdown (dropping the handle
    // closes its command queue). A newer session of the key, started while
    // this word was on its way, stays.
    forget_session(from);
  }
  co_await emit_error(key.thread_id, std::move(failure.message));
  if (failed) co_await finish_turn(*failed, core::TurnState::failed);
}

boost::asio::awaitable<void> CoordinatorImpl::restart_turn(const SessionOf& from, const core::TurnId& turn_id,
                                                          std::string reason) {
  const core::SessionKey& key = from.key;
  ActiveTurn* running = find_active(turn_id);
  if (running == nullptr || running->turn.thread_id != key.thread_id || running->turn.agent_id != key.agent_id) {
    co_return;
  }
  // The session that gave it back has ended: the turn goes to a new one. It
  // is handed back at most once, so a program that ends before every turn
  // fails it instead of being started again and again.
  forget_session(from);
  if (std::exchange(running->handed_back, true)) {
    co_await fail_active_turn(key.thread_id, turn_id, std::move(reason));
    co_return;
  }
  if (auto pending = pending_spawns.find(key); pending != pending_spawns.end()) {
    pending->second.turn_id = turn_id;
    co_return;
  }
  co_await start_provider_turn(key, turn_id);
}

boost::asio::awaitable<void> CoordinatorImpl::resolve_permission_as(const core::PermissionId& permission_id,
                                                                    core::PermissionDecision decision) {
  core::PermissionRecord* it = permissions.find(permission_id);
  if (it == nullptr) co_return;
  it->status = decision == core::PermissionDecision::allow_once ? core::PermissionStatus::allowed
                                                                : core::PermissionStatus::denied;
  const core::PermissionRecord copy = *it;
  if (auto saved = store->save_permission(copy); !saved) {
    co_await emit_error(copy.thread_id, saved.error().to_string());
  }
  core::CoreEvent resolved = core::core_event::PermissionResolved{permission_id, decision};
  co_await emit(std::move(resolved));
}

boost::asio::awaitable<void> CoordinatorImpl::fail_active_turn(const core::ThreadId& thread_id,
                                                               const core::TurnId& turn_id, std::string message) {
  co_await emit_error(thread_id, std::move(message));
  co_await finish_turn(turn_id, core::TurnState::failed);
}

boost::asio::awaitable<void> CoordinatorImpl::finish_turn(const core::TurnId& turn_id, core::TurnState state) {
  std::optional<ActiveTurn> taken = take_active_turn(turn_id);
  if (!taken) co_return;
  ActiveTurn& ended = *taken;
  const core::ThreadId thread_id = ended.turn.thread_id;
  const std::uint64_t now = core::now_ms();

  co_await save_unsaved_thoughts(ended, now);
  core::TurnRecord final_turn = ended.turn;
  final_turn.state = final_state(state);
  final_turn.ended_at_ms = now;
  co_await deny_open_permissions(turn_id);

  // The reply, joined once, loses its trailing white space in place; from
  // here on it is read without being copied, then moved into its message
  // (`post_reply`). A delegation keeps no more than its result's first
  // characters, so only those are kept for it.
  std::string reply = ended.reply.take();
  reply.resize(core::team::trim_end(reply).size());
  const std::string delegated =
      ended.delegation ? std::string(base::take_chars(reply, core::kDelegationResultMaxChars)) : std::string();
  std::optional<std::string> refusal;
  if (!reply.empty()) {
    refusal = co_await post_reply(ended, std::move(reply), state, now);
  } else if (ended.chain) {
    note_silent_member(thread_id, ended.turn.agent_id);
  }
  if (refusal) co_await post_guard_notice(thread_id, *refusal, now);

  co_await save_final_turn(ended, final_turn);
  core::CoreEvent terminal_event = core::core_event::TurnTerminal{final_turn};
  co_await emit(std::move(terminal_event));

  if (ended.delegation) co_await finish_delegation(*ended.delegation, final_turn.state, delegated);
  co_await continue_team_batch(thread_id, state);
  co_await schedule_delegations();
  co_await schedule_resumes();
}

std::optional<ActiveTurn> CoordinatorImpl::take_active_turn(const core::TurnId& turn_id) {
  const std::optional<core::ThreadId> thread_id = thread_of(turn_id);
  if (!thread_id) return std::nullopt;
  auto it = active.find(*thread_id);
  if (it == active.end() || it->second.turn.id != turn_id) return std::nullopt;
  std::optional<ActiveTurn> taken(std::move(it->second));
  active.erase(it);
  return taken;
}

boost::asio::awaitable<void> CoordinatorImpl::save_unsaved_thoughts(const ActiveTurn& ended, std::uint64_t now) {
  if (auto flushed = flush_thoughts(*store, ended, now); !flushed) {
    co_await emit_error(ended.turn.thread_id, flushed.error().to_string());
  }
}

boost::asio::awaitable<void> CoordinatorImpl::deny_open_permissions(const core::TurnId& turn_id) {
  std::vector<core::PermissionId> open;
  for (const core::PermissionRecord& p : permissions) {
    if (p.turn_id == turn_id && p.status == core::PermissionStatus::pending) open.push_back(p.id);
  }
  for (const core::PermissionId& id : open) co_await resolve_permission_as(id, core::PermissionDecision::deny);
}

boost::asio::awaitable<std::optional<std::string>> CoordinatorImpl::post_reply(ActiveTurn& ended, std::string reply,
                                                                               core::TurnState state,
                                                                               std::uint64_t now) {
  const core::ThreadId& thread_id = ended.turn.thread_id;
  const core::AgentId& agent_id = ended.turn.agent_id;
  const core::TurnId& turn_id = ended.turn.id;
  std::optional<core::ThreadRecord> thread;
  if (const core::ThreadRecord* found = find_thread(thread_id)) thread = *found;
  const bool team = thread && thread->kind == core::ThreadKind::team;
  const std::vector<core::AgentId> members = thread ? core::team::member_order(*thread) : std::vector<core::AgentId>{};
  // The reply is read once for its mentions, which both the message's
  // attribution and the team's rules use; a team keeps of it only its
  // length and digest for the post guard.
  const core::team::MentionTargets mentions = core::team::resolve_targets(reply, mention_candidates(), {});
  std::optional<core::team_guard::PostText> post;
  if (team) {
    post = core::team_guard::PostText::of(reply);
    post_budgets[thread_id].record(agent_id, *post, now);
  }

  std::optional<core::MessageId> in_reply_to;
  if (auto known = thread_messages.find(thread_id); known != thread_messages.end()) {
    in_reply_to = known->second.newest_by_person;
  }

  std::vector<core::QueuedResponder> queued;
  std::optional<std::string> refusal;
  if (state == core::TurnState::completed && ended.chain && team) {
    TeamHandOff handed = team_hand_off(*thread, agent_id, reply, mentions, *post, ended.hop, members);
    queued = std::move(handed.queued);
    refusal = std::move(handed.refusal);
  }

  // The reply becomes the message's body without a copy; `reply` is empty
  // from here on.
  core::MessageRecord message;
  message.thread_id = thread_id;
  message.turn_id = turn_id;
  message.author = core::Author::agent(agent_id, agent_label(agent_id));
  message.body = std::move(reply);
  message.created_at_ms = now;

  auto appended = store->append_message(message);
  note_message(message);
  if (!appended) co_await emit_error(thread_id, appended.error().to_string());

  core::MessageAttribution attribution =
      core::MessageAttribution::bot(message.id, thread_id, core::AgentRef::local(agent_id));
  for (const core::AgentId& agent : mentions.agents) attribution.mentions.push_back(core::AgentRef::local(agent));
  for (const core::QueuedResponder& responder : queued)
    attribution.recipients.push_back(core::AgentRef::local(responder.agent_id));
  attribution.in_reply_to = in_reply_to;
  attribution.hop = ended.hop;
  attribution.origin = ended.origin;
  attribution.delivery = core::DeliveryReceipt::injected;
  if (auto saved = store->save_message_attribution(attribution); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
  }
  core::CoreEvent appended_event = core::core_event::MessageAppended{std::move(message)};
  co_await emit(std::move(appended_event));

  auto cleared = store->clear_until_activity_snoozes(thread_id);
  if (!cleared) {
    co_await emit_error(thread_id, cleared.error().to_string());
  } else {
    for (core::ViewerThreadState& viewer : *cleared) co_await emit_viewer_state(std::move(viewer));
  }

  const std::uint64_t count = thread_messages[thread_id].count;
  cursors[core::SessionKey{thread_id, agent_id}] = count;
  (void)store->save_delivery_cursor(thread_id, agent_id, count);
  co_return refusal;
}

void CoordinatorImpl::note_silent_member(const core::ThreadId& thread_id, const core::AgentId& agent_id) {
  if (auto batch = batches.find(thread_id); batch != batches.end() && !contains(batch->second.spoken, agent_id)) {
    batch->second.spoken.push_back(agent_id);
  }
}

boost::asio::awaitable<void> CoordinatorImpl::post_guard_notice(const core::ThreadId& thread_id,
                                                                const std::string& refusal, std::uint64_t now) {
  co_await emit_error(thread_id, refusal);
  core::MessageRecord notice;
  notice.thread_id = thread_id;
  notice.author = core::Author::system();
  notice.body = "Team post guard: " + refusal;
  notice.created_at_ms = now;
  auto appended = store->append_message(notice);
  note_message(notice);
  if (!appended) co_await emit_error(thread_id, appended.error().to_string());
  core::CoreEvent notice_event = core::core_event::MessageAppended{std::move(notice)};
  co_await emit(std::move(notice_event));
}

boost::asio::awaitable<void> CoordinatorImpl::save_final_turn(const ActiveTurn& ended,
                                                              const core::TurnRecord& final_turn) {
  const core::ThreadId& thread_id = final_turn.thread_id;
  auto turn_saved = store->save_turn(final_turn);
  replace_turn(final_turn);
  if (!turn_saved) co_await emit_error(thread_id, turn_saved.error().to_string());

  // Thoughts are kept for the recent turns only.
  if (!ended.thoughts.sections.empty()) {
    thought_counts[final_turn.id] = ThoughtCount{static_cast<std::uint32_t>(ended.thoughts.sections.size()),
                                                 final_turn.thread_id, final_turn.agent_id};
    auto pruned = store->prune_thoughts(thread_id, kThoughtTurnsKept);
    if (!pruned) {
      co_await emit_error(thread_id, pruned.error().to_string());
    } else {
      for (const core::TurnId& gone : *pruned) thought_counts.erase(gone);
    }
  }
}

boost::asio::awaitable<void> CoordinatorImpl::continue_team_batch(const core::ThreadId& thread_id,
                                                                  core::TurnState state) {
  if (state == core::TurnState::cancelled || state == core::TurnState::interrupted) {
    co_await end_team_batch(thread_id);
  } else if (auto batch = batches.find(thread_id); batch != batches.end()) {
    if (!batch->second.responders.empty()) {
      co_await persist_batch(thread_id);
      co_await advance_team(thread_id);
    } else {
      co_await end_team_batch(thread_id);
    }
  }
}

}  // namespace jov::coordinator
