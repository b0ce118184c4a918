// The store's reads of single records and short lists: an agent, a thread,
// a message, a delegation by key, the agent and thread lists, the team
// threads, an agent's direct threads, a folder's threads and the active
// turns; and of the message and turn history (all of it, or a thread's
// tail). Each uses the table's key or an index, never a scan of the
// messages, and the row readers of the snapshot load, so that every record
// is the one a snapshot holds.
#include <optional>
#include <utility>
#include <vector>

#include "store/query.h"
#include "store/rows.h"
#include "store/snapshot_load.h"
#include "store/sqlite_store.h"

namespace jov::store {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::statement;

namespace {

// The first row of `stmt` read with `from_row`, or none when it has none.
template <class T, class F>
core::StoreResult<std::optional<T>> first_row(Statement& stmt, F&& from_row) {
  // Steps the statement once, so at most one row is read; any later rows are never looked at. A
  // failed step returns its Storage error before any column is read.
  auto found = sqlite::next_row(stmt);
  if (!found) return std::unexpected(std::move(found.error()));
  // An empty result is "not found", an empty optional, not an error.
  if (!*found) return std::nullopt;
  // The row is decoded only after a successful step; a decoding failure fails the whole lookup
  // rather than giving an empty optional.
  auto record = from_row(stmt);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<T>(std::move(*record));
}

}  // namespace

// Looks the agent up by id bound to ?1 and hands the single row to agent_from_row. An unknown id
// gives an empty optional.
core::StoreResult<std::optional<core::AgentRecord>> SqliteStore::load_agent(const core::AgentId& id) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::optional<core::AgentRecord>> {
    auto stmt =
        statement(conn, "SELECT id, name, pinned, archived_at_ms, kind, config_json FROM agents WHERE id = ?1", id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return first_row<core::AgentRecord>(*stmt, sqlite::agent_from_row);
  });
}

// Uses the same list loader as the snapshot load, so the agents and their order are those a
// snapshot holds.
core::StoreResult<std::vector<core::AgentRecord>> SqliteStore::load_agents() {
  return with_reader([](Connection& conn) { return sqlite::load_agents(conn); });
}

// thread_from_row takes the connection as well as the row, so it is wrapped in a lambda that
// captures conn by reference. An unknown id gives an empty optional.
core::StoreResult<std::optional<core::ThreadRecord>> SqliteStore::load_thread(const core::ThreadId& id) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::optional<core::ThreadRecord>> {
    auto stmt = statement(conn,
                          "SELECT id, title, kind, direct_agent, created_at_ms, description, pinned, archived_at_ms, "
                          "folder_id, link_url, pinned_message_id FROM threads WHERE id = ?1",
                          id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return first_row<core::ThreadRecord>(*stmt,
                                         [&conn](const Statement& s) { return sqlite::thread_from_row(conn, s); });
  });
}

core::StoreResult<std::vector<core::ThreadRecord>> SqliteStore::load_threads() {
  return with_reader([](Connection& conn) { return sqlite::load_threads(conn); });
}

core::StoreResult<std::vector<core::ThreadRecord>> SqliteStore::load_team_threads() {
  // The kind is encoded before any reader is taken, so a failed encoding returns without touching
  // the database. Binding the encoded value to ?1 compares it with the kind exactly as the store
  // writes it.
  auto team = encode(core::ThreadKind::team);
  if (!team) return std::unexpected(std::move(team.error()));
  return with_reader([&](Connection& conn) -> core::StoreResult<std::vector<core::ThreadRecord>> {
    // threads_by_kind holds (kind, created_at_ms, rowid): the snapshot's order.
    auto stmt = statement(conn,
                          "SELECT id, title, kind, direct_agent, created_at_ms, description, pinned, archived_at_ms, "
                          "folder_id, link_url, pinned_message_id FROM threads WHERE kind = ?1 "
                          "ORDER BY created_at_ms, rowid",
                          *team);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // collect stops at the first row thread_from_row cannot read and fails the whole list; no
    // partial list is returned.
    return sqlite::collect<core::ThreadRecord>(*stmt,
                                               [&conn](const Statement& s) { return sqlite::thread_from_row(conn, s); });
  });
}

core::StoreResult<std::vector<core::ThreadRecord>> SqliteStore::load_direct_threads(const core::AgentId& agent) {
  // Both the agent and the direct kind are bound, so a thread whose direct_agent is set but whose
  // kind is not direct is left out.
  auto direct = encode(core::ThreadKind::direct);
  if (!direct) return std::unexpected(std::move(direct.error()));
  return with_reader([&](Connection& conn) -> core::StoreResult<std::vector<core::ThreadRecord>> {
    // threads_by_direct_agent holds (direct_agent, created_at_ms, rowid).
    auto stmt = statement(conn,
                          "SELECT id, title, kind, direct_agent, created_at_ms, description, pinned, archived_at_ms, "
                          "folder_id, link_url, pinned_message_id FROM threads WHERE direct_agent = ?1 AND kind = ?2 "
                          "ORDER BY created_at_ms, rowid",
                          agent, *direct);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return sqlite::collect<core::ThreadRecord>(*stmt,
                                               [&conn](const Statement& s) { return sqlite::thread_from_row(conn, s); });
  });
}

// Only the ids are read, in creation order with rowid breaking ties between threads created in the
// same millisecond. A folder with no threads gives an empty list.
core::StoreResult<std::vector<core::ThreadId>> SqliteStore::load_folder_thread_ids(const core::FolderId& folder) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::vector<core::ThreadId>> {
    auto stmt =
        statement(conn, "SELECT id FROM threads WHERE folder_id = ?1 ORDER BY created_at_ms, rowid", folder);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return sqlite::collect<core::ThreadId>(*stmt, [](const Statement& s) -> core::StoreResult<core::ThreadId> {
      // The id is read through Row and its status is checked before the id is returned, so a
      // column that cannot be read fails the list instead of yielding a default id.
      sqlite::Row row(s);
      core::ThreadId id = row.get<core::ThreadId>(0);
      if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
      return id;
    });
  });
}

core::StoreResult<std::optional<core::MessageRecord>> SqliteStore::load_message(const core::MessageId& id) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::optional<core::MessageRecord>> {
    // Filled in two stages: the message row first, then its attachments, which the message query
    // does not select.
    std::optional<core::MessageRecord> message;
    {
      auto stmt = statement(conn,
                            "SELECT id, thread_id, turn_id, author_json, body, created_at_ms, reply_to_id "
                            "FROM messages WHERE id = ?1",
                            id);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      auto found = first_row<core::MessageRecord>(*stmt, sqlite::message_from_row);
      if (!found) return std::unexpected(std::move(found.error()));
      message = std::move(*found);
    }
    // A missing message returns an empty optional without running the attachment query.
    if (!message) return std::nullopt;
    // Linked attachments in the snapshot's order: creation time, then insertion.
    auto stmt = statement(conn,
                          "SELECT id, thread_id, message_id, filename, mime, size_bytes, storage_path, "
                          "created_at_ms FROM attachments WHERE message_id = ?1 ORDER BY created_at_ms, rowid",
                          id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Attachments are linked by message_id alone; a message with none gets an empty list.
    auto attachments = sqlite::collect<core::AttachmentRecord>(*stmt, sqlite::attachment_from_row);
    if (!attachments) return std::unexpected(std::move(attachments.error()));
    message->attachments = std::move(*attachments);
    return message;
  });
}

// Both active states are encoded up front; if either encoding fails, nothing is read.
core::StoreResult<std::vector<core::TurnRecord>> SqliteStore::load_active_turns() {
  auto running = encode(core::TurnState::running);
  if (!running) return std::unexpected(std::move(running.error()));
  auto waiting = encode(core::TurnState::waiting_permission);
  if (!waiting) return std::unexpected(std::move(waiting.error()));
  return with_reader([&](Connection& conn) -> core::StoreResult<std::vector<core::TurnRecord>> {
    // Only turns whose state is running or waiting for permission are returned, oldest start
    // first, with rowid breaking ties. Finished turns never appear.
    auto stmt = statement(conn,
                          "SELECT id, thread_id, agent_id, state, started_at_ms, ended_at_ms FROM turns "
                          "WHERE state IN (?1, ?2) ORDER BY started_at_ms, rowid",
                          *running, *waiting);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return sqlite::collect<core::TurnRecord>(*stmt, sqlite::turn_from_row);
  });
}

core::StoreResult<std::optional<core::Delegation>> SqliteStore::load_delegation(const core::DelegationId& id) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::optional<core::Delegation>> {
    // A delegation is stored as one JSON document in a single column, so the row holds nothing
    // else to read.
    auto stmt = statement(conn, "SELECT json FROM delegations WHERE id = ?1", id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return first_row<core::Delegation>(*stmt, [](const Statement& s) -> core::StoreResult<core::Delegation> {
      sqlite::Row row(s);
      // A document that cannot be decoded fails with a message naming "delegations.json". It does
      // not read as "not found".
      core::Delegation value = row.json<core::Delegation>(0, "delegations.json");
      if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
      return value;
    });
  });
}

core::StoreResult<std::vector<core::MessageRecord>> SqliteStore::load_messages() {
  return with_reader([](Connection& conn) { return sqlite::load_messages(conn); });
}

// `skip` is passed unchanged to the shared loader, which decides which of the thread's messages
// are left out.
core::StoreResult<std::vector<core::MessageRecord>> SqliteStore::load_thread_messages(const core::ThreadId& thread,
                                                                                      std::uint64_t skip) {
  return with_reader([&](Connection& conn) { return sqlite::load_thread_messages(conn, thread, skip); });
}

core::StoreResult<std::vector<core::TurnRecord>> SqliteStore::load_turns() {
  return with_reader([](Connection& conn) { return sqlite::load_turns(conn); });
}

}  // namespace jov::store
