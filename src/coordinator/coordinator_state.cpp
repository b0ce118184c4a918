// Live-state bookkeeping: keeping the live copies in line with what the
// store holds, and the per-thread tables that go with a thread or an agent.
#include <algorithm>
#include <utility>
#include <vector>

#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

namespace {

// Replaces the record with the same id in place, or appends it.
template <class Record>
void upsert_by_id(std::vector<Record>& list, Record record) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Record& r) { return r.id == record.id; });
  if (it != list.end()) {
    *it = std::move(record);
  } else {
    list.push_back(std::move(record));
  }
}

}  // namespace

void CoordinatorImpl::upsert_agent(core::AgentRecord record) { upsert_by_id(agents, std::move(record)); }
void CoordinatorImpl::upsert_thread(core::ThreadRecord record) { upsert_by_id(threads, std::move(record)); }
void CoordinatorImpl::upsert_folder(core::FolderRecord record) { upsert_by_id(folders, std::move(record)); }
void CoordinatorImpl::upsert_permission(core::PermissionRecord record) { upsert_by_id(permissions, std::move(record)); }

void CoordinatorImpl::replace_turn(const core::TurnRecord& record) {
  // Turns end in roughly the order they started: look from the newest.
  auto it = std::find_if(turns.rbegin(), turns.rend(), [&](const core::TurnRecord& t) { return t.id == record.id; });
  if (it != turns.rend()) {
    *it = record;
  } else {
    turns.push_back(record);
  }
}

void CoordinatorImpl::buffer_message(const core::ThreadId& thread_id, const core::MessageId& message_id) {
  std::deque<core::MessageId>& list = buffered[thread_id];
  list.push_back(message_id);
  while (list.size() > kHeldMessagesKept) list.pop_front();
}

void CoordinatorImpl::forget_thread(const core::ThreadId& thread_id) {
  std::erase_if(threads, [&](const core::ThreadRecord& t) { return t.id == thread_id; });
  std::erase_if(messages, [&](const core::MessageRecord& m) { return m.thread_id == thread_id; });
  std::erase_if(turns, [&](const core::TurnRecord& t) { return t.thread_id == thread_id; });
  forget_thought_digests(std::nullopt);
  std::erase_if(permissions, [&](const core::PermissionRecord& p) { return p.thread_id == thread_id; });
  batches.erase(thread_id);
  holds.erase(thread_id);
  buffered.erase(thread_id);
  post_budgets.erase(thread_id);
  last_user_post.erase(thread_id);
  std::erase_if(cursors, [&](const auto& entry) { return entry.first.thread_id == thread_id; });
}

void CoordinatorImpl::forget_thought_digests(const std::optional<core::AgentId>& agent_id) {
  if (thought_counts.empty()) return;
  if (turns.empty()) {
    thought_counts.clear();
    return;
  }
  std::unordered_map<core::TurnId, const core::TurnRecord*> live;
  live.reserve(turns.size());
  for (const core::TurnRecord& turn : turns) live.emplace(turn.id, &turn);
  std::erase_if(thought_counts, [&](const auto& entry) {
    auto it = live.find(entry.first);
    if (it == live.end()) return true;
    return agent_id && it->second->agent_id == *agent_id;
  });
}

boost::asio::awaitable<void> CoordinatorImpl::purge_agent_live_state(
    const core::AgentId& agent_id, const std::unordered_set<core::ThreadId>& thread_ids) {
  auto touched = [&](const core::SessionKey& key) {
    return key.agent_id == agent_id && thread_ids.contains(key.thread_id);
  };
  // Dropping a session closes its command queue; it gets no Shutdown.
  std::erase_if(sessions, [&](const auto& entry) { return touched(entry.first); });
  std::erase_if(pending_spawns, [&](const auto& entry) { return touched(entry.first); });
  std::erase_if(cursors, [&](const auto& entry) { return touched(entry.first); });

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
  if (thread->kind == core::ThreadKind::team) {
    auto dir = workspaces->team_dir(thread_id);
    return dir ? std::optional(std::move(*dir)) : std::nullopt;
  }
  if (!thread->direct_agent) return std::nullopt;
  auto dir = workspaces->path_for(*thread->direct_agent);
  return dir ? std::optional(std::move(*dir)) : std::nullopt;
}

const core::ThreadRecord* CoordinatorImpl::find_thread(const core::ThreadId& thread_id) const {
  for (const core::ThreadRecord& thread : threads) {
    if (thread.id == thread_id) return &thread;
  }
  return nullptr;
}

const core::AgentRecord* CoordinatorImpl::find_agent(const core::AgentId& agent_id) const {
  for (const core::AgentRecord& agent : agents) {
    if (agent.id == agent_id) return &agent;
  }
  return nullptr;
}

ActiveTurn* CoordinatorImpl::find_active(const core::TurnId& turn_id) {
  for (auto& [thread, running] : active) {
    if (running.turn.id == turn_id) return &running;
  }
  return nullptr;
}

std::vector<core::team::MentionCandidate> CoordinatorImpl::mention_candidates() const {
  std::vector<core::team::MentionCandidate> out;
  out.reserve(agents.size());
  for (const core::AgentRecord& agent : agents) out.push_back(core::team::MentionCandidate{agent.id, agent.name});
  return out;
}

}  // namespace jov::coordinator
