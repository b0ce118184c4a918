// Live-state bookkeeping: keeping the live copies in line with what the
// store holds, and the per-thread tables that go with a thread or an agent.
#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "coordinator/coordinator_impl.h"
#include "core/rules/replies.h"

namespace jov::coordinator {

// These only replace entries in the live lists; the store is not written here.
void CoordinatorImpl::upsert_agent(core::AgentRecord record) { agents.upsert(std::move(record)); }
void CoordinatorImpl::upsert_thread(core::ThreadRecord record) { threads.upsert(std::move(record)); }
void CoordinatorImpl::upsert_folder(core::FolderRecord record) { folders.upsert(std::move(record)); }
void CoordinatorImpl::upsert_permission(core::PermissionRecord record) { permissions.upsert(std::move(record)); }

// live_turns keeps only turns whose state is live, so saving a finished turn removes it.
void CoordinatorImpl::replace_turn(const core::TurnRecord& record) {
  if (core::is_live(record.state)) {
    live_turns.insert_or_assign(record.id, record);
  } else {
    live_turns.erase(record.id);
  }
}

// The thread's entry is created on its first message. newest_by_person moves only for authors
// holding a user id.
void CoordinatorImpl::note_message(const core::MessageRecord& message) {
  ThreadMessages& thread = thread_messages[message.thread_id];
  ++thread.count;
  thread.newest = message.id;
  if (std::holds_alternative<core::Author::UserWithId>(message.author.value)) thread.newest_by_person = message.id;
}

// The store is the source here, not the live state, and there are three distinct errors: store
// failure, no such message, or a message from another thread.
std::expected<core::MessageRecord, std::string> CoordinatorImpl::message_in_thread(
    const core::ThreadId& thread_id, const core::MessageId& message_id) const {
  auto loaded = store->load_message(message_id);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  if (!*loaded) return std::unexpected(core::MessageRefError::unknown_message(message_id).to_string());
  if ((*loaded)->thread_id != thread_id) {
    return std::unexpected(core::MessageRefError::wrong_thread(message_id, thread_id).to_string());
  }
  return std::move(**loaded);
}

// Once the buffer holds kHeldMessagesKept ids, each new id pushes the oldest one out.
void CoordinatorImpl::buffer_message(const core::ThreadId& thread_id, const core::MessageId& message_id) {
  std::deque<core::MessageId>& list = buffered[thread_id];
  list.push_back(message_id);
  while (list.size() > kHeldMessagesKept) list.pop_front();
}

// Clears every live table keyed by this thread; files and stored rows are left to the caller.
void CoordinatorImpl::forget_thread(const core::ThreadId& thread_id) {
  threads.erase_if([&](const core::ThreadRecord& t) { return t.id == thread_id; });
  thread_messages.erase(thread_id);
  std::erase_if(live_turns, [&](const auto& entry) { return entry.second.thread_id == thread_id; });
  std::erase_if(thought_counts, [&](const auto& entry) { return entry.second.thread_id == thread_id; });
  // With no agent given, only counts without an agent id are dropped.
  forget_thought_digests(std::nullopt);
  permissions.erase_if([&](const core::PermissionRecord& p) { return p.thread_id == thread_id; });
  batches.erase(thread_id);
  holds.erase(thread_id);
  buffered.erase(thread_id);
  post_budgets.erase(thread_id);
  last_user_post.erase(thread_id);
  std::erase_if(cursors, [&](const auto& entry) { return entry.first.thread_id == thread_id; });
}

// Counts without an agent id are always dropped; when an agent is given, that agent's counts go
// too.
void CoordinatorImpl::forget_thought_digests(const std::optional<core::AgentId>& agent_id) {
  // Sections of a turn the store does not hold go at the first pass.
  std::erase_if(thought_counts, [&](const auto& entry) {
    const ThoughtCount& count = entry.second;
    return !count.agent_id || (agent_id && *count.agent_id == *agent_id);
  });
}

// Removes the agent's sessions, pending spawns and cursors in the given threads, and takes the
// agent out of holds and batches. An emptied hold table is erased. Every listed thread's queue is
// stored and published even without a batch, and persist_batch then clears the stored batch.
boost::asio::awaitable<void> CoordinatorImpl::purge_agent_live_state(
    const core::AgentId& agent_id, const std::unordered_set<core::ThreadId>& thread_ids) {
  auto touched = [&](const core::SessionKey& key) {
    return key.agent_id == agent_id && thread_ids.contains(key.thread_id);
  };
  // Dropping a session closes its command queue; it gets no Shutdown.
  std::erase_if(sessions, [&](const auto& entry) { return touched(entry.first); });
  std::erase_if(pending_spawns, [&](const auto& entry) { return touched(entry.first); });
  std::erase_if(cursors, [&](const auto& entry) { return touched(entry.first); });

  // The loop walks a copy of the ids, so the awaits inside do not iterate the caller's set.
  const std::vector<core::ThreadId> ids(thread_ids.begin(), thread_ids.end());
  for (const core::ThreadId& thread_id : ids) {
    if (auto held = holds.find(thread_id); held != holds.end()) {
      held->second.erase(agent_id);
      if (held->second.empty()) holds.erase(held);
    }
    if (auto batch = batches.find(thread_id); batch != batches.end()) {
      std::erase_if(batch->second.responders, [&](const core::QueuedResponder& r) { return r.agent_id == agent_id; });
      batch->second.queued.erase(agent_id);
      std::erase(batch->second.spoken, agent_id);
    }
    co_await persist_batch(thread_id);
    co_await emit_queue_changed(thread_id);
  }
}

std::expected<void, core::CoreError> CoordinatorImpl::flush_thoughts(core::Store& store, const ActiveTurn& running,
                                                                     std::uint64_t now) {
  // A section index past the stored text is saved with empty text. The first failed save stops the
  // loop, leaving earlier sections written.
  for (std::uint32_t section : running.thoughts.changed) {
    core::ThoughtRecord record{
        running.turn.id,
        running.turn.thread_id,
        running.turn.agent_id,
        section,
        section < running.thoughts.sections.size() ? running.thoughts.sections[section] : std::string(),
        now};
    if (auto saved = store.save_thought(record); !saved) return std::unexpected(saved.error());
  }
  return {};
}

// Without workspaces nothing is removed. A team thread loses its team directory, and a direct
// thread loses its agent's data for that thread; removal results are ignored.
void CoordinatorImpl::remove_thread_files(const core::ThreadRecord& thread) {
  if (!workspaces) return;
  if (thread.kind == core::ThreadKind::team) {
    if (auto dir = workspaces->team_dir(thread.id)) (void)core::remove_path(*dir);
  } else if (thread.direct_agent) {
    (void)workspaces->remove_agent_thread_data(*thread.direct_agent, thread.id);
  }
}

std::optional<std::filesystem::path> CoordinatorImpl::attachment_root_for(const core::ThreadId& thread_id) const {
  if (!workspaces) return std::nullopt;
  const core::ThreadRecord* thread = find_thread(thread_id);
  if (thread == nullptr) return std::nullopt;
  // A team thread's root is the team directory, while a direct thread uses its agent's whole
  // directory. A missing thread, agent or directory gives nullopt.
  if (thread->kind == core::ThreadKind::team) {
    auto dir = workspaces->team_dir(thread_id);
    return dir ? std::optional(std::move(*dir)) : std::nullopt;
  }
  if (!thread->direct_agent) return std::nullopt;
  auto dir = workspaces->path_for(*thread->direct_agent);
  return dir ? std::optional(std::move(*dir)) : std::nullopt;
}

const core::ThreadRecord* CoordinatorImpl::find_thread(const core::ThreadId& thread_id) const {
  return threads.find(thread_id);
}

const core::AgentRecord* CoordinatorImpl::find_agent(const core::AgentId& agent_id) const {
  return agents.find(agent_id);
}

// A turn counts as active only if it is live and is the turn currently running on its thread; a
// stale id gives nullptr.
ActiveTurn* CoordinatorImpl::find_active(const core::TurnId& turn_id) {
  auto turn = live_turns.find(turn_id);
  if (turn == live_turns.end()) return nullptr;
  auto running = active.find(turn->second.thread_id);
  if (running == active.end() || running->second.turn.id != turn_id) return nullptr;
  return &running->second;
}

// Follows the order of the agents list, with one candidate per known agent.
std::vector<core::team::MentionCandidate> CoordinatorImpl::mention_candidates() const {
  std::vector<core::team::MentionCandidate> out;
  out.reserve(agents.size());
  for (const core::AgentRecord& agent : agents) out.push_back(core::team::MentionCandidate{agent.id, agent.name});
  return out;
}

}  // namespace jov::coordinator
