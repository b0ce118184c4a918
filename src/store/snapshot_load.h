// The snapshot load: the whole workspace read at once, in fixed orders.
//
// Providers (oldest created first), agents (insertion order), threads (by
// creation time, then insertion, each with its team members by position),
// folders (by agent, position, insertion), messages (append order, each with
// its linked attachments by creation time, then insertion), turns (by start
// time, then insertion), one thought digest per turn with stored sections
// (by turn id) and the pending permissions (insertion order). Attachments not
// linked to a loaded message appear nowhere.
//
// The row readers and list loads below are shared with the store's reads of
// single records, so that a record read alone is the record the snapshot
// holds.
//
// Runs on a connection the caller holds exclusively, inside the caller's
// read transaction (a reader's), so every list comes from one state of the
// file. Any failing
// statement, unreadable column or damaged JSON text fails the whole load with
// a Storage error (naming the column for a JSON text); no partial snapshot is
// returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/snapshot.h"
#include "core/store.h"
#include "store/sqlite.h"

namespace jov::store::sqlite {

core::StoreResult<core::WorkspaceSnapshot> load_snapshot(Connection& conn);

// The statements of the lists that grow with the workspace, in the
// snapshot's order; each selects the columns its row reader below expects.
inline constexpr std::string_view kAgentsInOrder =
    "SELECT id, name, pinned, archived_at_ms, kind, config_json FROM agents ORDER BY rowid";
inline constexpr std::string_view kThreadsInOrder =
    "SELECT id, title, kind, direct_agent, created_at_ms, description, pinned, archived_at_ms, "
    "folder_id, link_url, pinned_message_id FROM threads ORDER BY created_at_ms, rowid";
inline constexpr std::string_view kMessagesInOrder =
    "SELECT id, thread_id, turn_id, author_json, body, created_at_ms, reply_to_id FROM messages ORDER BY seq";
inline constexpr std::string_view kTurnsInOrder =
    "SELECT id, thread_id, agent_id, state, started_at_ms, ended_at_ms FROM turns ORDER BY started_at_ms, rowid";

// Every agent, in insertion order.
core::StoreResult<std::vector<core::AgentRecord>> load_agents(Connection& conn);
// Every thread by creation time, then insertion, with its members.
core::StoreResult<std::vector<core::ThreadRecord>> load_threads(Connection& conn);
// Every message in append order, each with its linked attachments.
core::StoreResult<std::vector<core::MessageRecord>> load_messages(Connection& conn);
// The thread's messages in append order from the `skip`-th on (0: all),
// each with its linked attachments; reads only those rows.
core::StoreResult<std::vector<core::MessageRecord>> load_thread_messages(Connection& conn, const core::ThreadId& thread,
                                                                         std::uint64_t skip);
// Every turn by start time, then insertion.
core::StoreResult<std::vector<core::TurnRecord>> load_turns(Connection& conn);
// The thread's team members by position.
core::StoreResult<std::vector<core::TeamMemberRecord>> load_members(Connection& conn, const core::ThreadId& thread);
// One digest per turn with stored thoughts, by turn id.
core::StoreResult<std::vector<core::ThoughtDigest>> load_thought_digests(Connection& conn);
// The pending permissions in insertion order.
core::StoreResult<std::vector<core::PermissionRecord>> load_pending_permissions(Connection& conn);

// The agent in the current row of a statement selecting "id, name, pinned,
// archived_at_ms, kind, config_json".
core::StoreResult<core::AgentRecord> agent_from_row(const Statement& stmt);
// The thread in the current row of a statement selecting "id, title, kind,
// direct_agent, created_at_ms, description, pinned, archived_at_ms,
// folder_id, link_url, pinned_message_id", with its members read by
// position.
core::StoreResult<core::ThreadRecord> thread_from_row(Connection& conn, const Statement& stmt);
// The same thread without its members (an empty list).
core::StoreResult<core::ThreadRecord> thread_fields_from_row(const Statement& stmt);
// The message in the current row of a statement selecting "id, thread_id,
// turn_id, author_json, body, created_at_ms, reply_to_id", without its
// attachments.
core::StoreResult<core::MessageRecord> message_from_row(const Statement& stmt);
// Messages usually share a handful of authors; each distinct author text is
// decoded once per cache (one per load).
class AuthorCache {
 public:
  // The author in column `index` of the current row.
  core::StoreResult<core::Author> decode_column(const Statement& stmt, int index);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr std::size_t kMaxAuthors = 1024;
  std::unordered_map<std::string, core::Author, TextHash, std::equal_to<>> authors_;
};
// The message in the current row of a statement selecting "id, thread_id,
// turn_id, author_json, body, created_at_ms, reply_to_id", with its author
// decoded by the caller, without its attachments.
core::StoreResult<core::MessageRecord> message_with_author(const Statement& stmt,
                                                           core::StoreResult<core::Author> author);
// The turn in the current row of a statement selecting "id, thread_id,
// agent_id, state, started_at_ms, ended_at_ms".
core::StoreResult<core::TurnRecord> turn_from_row(const Statement& stmt);

}  // namespace jov::store::sqlite
