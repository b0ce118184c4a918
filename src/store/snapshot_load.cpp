/*
 * Reads the whole workspace into one WorkspaceSnapshot and supplies the row readers that
 * single-record reads reuse. Each row reader fills a record from a Row over the statement's
 * current row. It checks row.status() only after every field is read, so one bad column fails the
 * whole record. collect turns a statement into a list with a reader and stops at the first
 * failure. Messages and attachments come from separate statements and are joined in memory by
 * message id, with an AuthorCache decoding repeated author texts once. load_snapshot runs the list
 * loads one after another and returns the first error.
 */
#include "store/snapshot_load.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/query.h"
#include "store/rows.h"

namespace jov::store::sqlite {

// The JSON columns carry their names ("agents.kind", "agents.config_json") so a decoding error
// points at the damaged column; archived_at_ms may be absent.
core::StoreResult<core::AgentRecord> agent_from_row(const Statement& stmt) {
  Row row(stmt);
  core::AgentRecord record{
      .id = row.get<core::AgentId>(0),
      .name = row.get<std::string>(1),
      .pinned = row.flag(2),
      .archived_at_ms = row.optional_bits(3),
      .kind = row.json<core::AgentKind>(4, "agents.kind"),
      .config = row.json<core::AgentConfig>(5, "agents.config_json"),
  };
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

namespace {

// Reads agent_id and position; only load_members uses it.
core::StoreResult<core::TeamMemberRecord> member_from_row(const Statement& stmt) {
  Row row(stmt);
  core::TeamMemberRecord record{.agent_id = row.get<core::AgentId>(0), .position = row.position(1)};
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

}  // namespace

// A thread with no members yields an empty list, not an error.
core::StoreResult<std::vector<core::TeamMemberRecord>> load_members(Connection& conn, const core::ThreadId& thread) {
  auto stmt =
      statement(conn, "SELECT agent_id, position FROM team_members WHERE thread_id = ?1 ORDER BY position", thread);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::TeamMemberRecord>(*stmt, member_from_row);
}

// Runs one extra member query per thread on the same connection while the caller's statement is
// still stepping; a member failure fails the thread.
core::StoreResult<core::ThreadRecord> thread_from_row(Connection& conn, const Statement& stmt) {
  auto record = thread_fields_from_row(stmt);
  if (!record) return record;
  auto members = load_members(conn, record->id);
  if (!members) return std::unexpected(std::move(members.error()));
  record->members = std::move(*members);
  return record;
}

// Members stay empty here, so a caller such as the streaming writer can decide whether a member
// query is needed at all.
core::StoreResult<core::ThreadRecord> thread_fields_from_row(const Statement& stmt) {
  Row row(stmt);
  core::ThreadRecord record{
      .id = row.get<core::ThreadId>(0),
      .title = row.get<std::string>(1),
      .kind = row.json<core::ThreadKind>(2, "threads.kind"),
      .direct_agent = row.get<std::optional<core::AgentId>>(3),
      .members = {},
      .created_at_ms = row.bits(4),
      .description = row.get<std::optional<std::string>>(5),
      .pinned = row.flag(6),
      .archived_at_ms = row.optional_bits(7),
      .folder_id = row.get<std::optional<core::FolderId>>(8),
      .link_url = row.get<std::optional<std::string>>(9),
      .pinned_message_id = row.get<std::optional<core::MessageId>>(10),
  };
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

core::StoreResult<std::vector<core::ThreadRecord>> load_threads(Connection& conn) {
  auto stmt = statement(conn, kThreadsInOrder);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The lambda captures the connection so each thread row can load its members.
  return collect<core::ThreadRecord>(*stmt, [&conn](const Statement& s) { return thread_from_row(conn, s); });
}

core::StoreResult<std::vector<core::AgentRecord>> load_agents(Connection& conn) {
  auto stmt = statement(conn, kAgentsInOrder);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::AgentRecord>(*stmt, agent_from_row);
}

// A hit is found by string_view through the transparent hash, so no key string is built, and the
// cached Author is returned as a copy. Only a miss decodes and, while fewer than kMaxAuthors
// (1024) texts are held, stores the text as a new key. Past that limit new authors are still
// decoded but not kept, which bounds memory. A failed decode is never stored, so it fails again
// for each row that carries it.
core::StoreResult<core::Author> AuthorCache::decode_column(const Statement& stmt, int index) {
  auto text = stmt.text_view(index);
  if (!text) return std::unexpected(core::CoreError::storage("messages.author_json: " + text.error().message));
  if (auto found = authors_.find(*text); found != authors_.end()) return found->second;
  auto author = decode<core::Author>(*text, "messages.author_json");
  if (!author) return std::unexpected(std::move(author.error()));
  if (authors_.size() < kMaxAuthors) authors_.emplace(std::string(*text), *author);
  return author;
}

// A failed author is recorded with fail so it surfaces through row.status() like a column error;
// the record is still filled, with a default Author, and then discarded. Column 3 is not read here
// because the caller decoded it.
core::StoreResult<core::MessageRecord> message_with_author(const Statement& stmt,
                                                           core::StoreResult<core::Author> author) {
  Row row(stmt);
  if (!author) row.fail(std::move(author.error()));
  core::MessageRecord record{
      .id = row.get<core::MessageId>(0),
      .thread_id = row.get<core::ThreadId>(1),
      .turn_id = row.get<std::optional<core::TurnId>>(2),
      .author = author ? std::move(*author) : core::Author{},
      .body = row.get<std::string>(4),
      .created_at_ms = row.bits(5),
      .reply_to_id = row.get<std::optional<core::MessageId>>(6),
      .attachments = {},
  };
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

namespace {

core::StoreResult<std::vector<core::MessageRecord>> load_message_rows(Connection& conn) {
  // The count only sizes the list, so that 100,000 records are not moved
  // into a larger block each time the list outgrows its own.
  std::size_t count = 0;
  {
    // The count statement lives in its own block so it is released before the message statement is
    // prepared; no row leaves count at 0, which only means no reservation.
    auto counted = statement(conn, "SELECT count(*) FROM messages");
    if (!counted) return std::unexpected(std::move(counted.error()));
    auto row = next_row(*counted);
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      Row r(*counted);
      count = r.count(0);
      if (auto read = r.status(); !read) return std::unexpected(std::move(read.error()));
    }
  }
  auto stmt = statement(conn, kMessagesInOrder);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // One cache per load, so cached authors last only for this pass.
  AuthorCache authors;
  return collect<core::MessageRecord>(
      *stmt, [&authors](const Statement& s) { return message_with_author(s, authors.decode_column(s, 3)); }, count);
}

// Gives each message the attachments linked to it, in their loaded order.
void attach(std::vector<core::MessageRecord>& messages, std::vector<core::AttachmentRecord> attachments) {
  // Attachments with no message id are dropped; each message's list keeps the input order.
  std::unordered_map<std::string, std::vector<core::AttachmentRecord>> by_message;
  for (core::AttachmentRecord& a : attachments) {
    if (a.message_id) by_message[a.message_id->str()].push_back(std::move(a));
  }
  // With no linked attachments the walk over messages is skipped.
  if (by_message.empty()) return;
  for (core::MessageRecord& m : messages) {
    auto found = by_message.find(m.id.str());
    if (found == by_message.end()) continue;
    m.attachments = std::move(found->second);
    // Erasing the used entry keeps later lookups smaller and keeps a list from being handed out
    // twice.
    by_message.erase(found);
  }
}

}  // namespace

core::StoreResult<std::vector<core::ThoughtDigest>> load_thought_digests(Connection& conn) {
  // Only turns with at least one stored thought appear; a turn with 3 thought rows gets a digest
  // with sections 3.
  auto stmt = statement(conn, "SELECT turn_id, COUNT(*) FROM turn_thoughts GROUP BY turn_id ORDER BY turn_id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::ThoughtDigest>(*stmt, [](const Statement& s) -> core::StoreResult<core::ThoughtDigest> {
    Row row(s);
    core::ThoughtDigest digest{.turn_id = row.get<core::TurnId>(0), .sections = row.low32(1)};
    if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
    return digest;
  });
}

core::StoreResult<std::vector<core::PermissionRecord>> load_pending_permissions(Connection& conn) {
  // status is stored as JSON text, so the filter value is the encoded form of pending (its quoted
  // name), which must match the column exactly.
  auto pending = encode(core::PermissionStatus::pending);
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto stmt = statement(conn,
                        "SELECT id, turn_id, thread_id, title, status FROM permissions WHERE status = ?1 "
                        "ORDER BY rowid",
                        *pending);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::PermissionRecord>(*stmt, [](const Statement& s) -> core::StoreResult<core::PermissionRecord> {
    Row row(s);
    core::PermissionRecord record{
        .id = row.get<core::PermissionId>(0),
        .turn_id = row.get<core::TurnId>(1),
        .thread_id = row.get<core::ThreadId>(2),
        .title = row.get<std::string>(3),
        .status = row.json<core::PermissionStatus>(4, "permissions.status"),
    };
    if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
    return record;
  });
}

// Decodes the author alone, without a cache, for single reads; a text_view failure carries the
// column name like a decode failure.
core::StoreResult<core::MessageRecord> message_from_row(const Statement& stmt) {
  auto text = stmt.text_view(3);
  if (!text) return std::unexpected(core::CoreError::storage("messages.author_json: " + text.error().message));
  return message_with_author(stmt, decode<core::Author>(*text, "messages.author_json"));
}

// state is a JSON column named "turns.state" in errors; ended_at_ms may be absent.
core::StoreResult<core::TurnRecord> turn_from_row(const Statement& stmt) {
  Row row(stmt);
  core::TurnRecord record{
      .id = row.get<core::TurnId>(0),
      .thread_id = row.get<core::ThreadId>(1),
      .agent_id = row.get<core::AgentId>(2),
      .state = row.json<core::TurnState>(3, "turns.state"),
      .started_at_ms = row.bits(4),
      .ended_at_ms = row.optional_bits(5),
  };
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

// Messages are read before attachments; an attachment whose message is not in the list is dropped.
core::StoreResult<std::vector<core::MessageRecord>> load_messages(Connection& conn) {
  auto messages = load_message_rows(conn);
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto attachments = load_all_attachments(conn);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  attach(*messages, std::move(*attachments));
  return messages;
}

core::StoreResult<std::vector<core::MessageRecord>> load_thread_messages(Connection& conn, const core::ThreadId& thread,
                                                                         std::uint64_t skip) {
  // LIMIT -1: no limit; the offset walks the (thread_id, seq) index only.
  std::vector<core::MessageRecord> messages;
  {
    // Uses the same columns as kMessagesInOrder, restricted to one thread.
    auto stmt = statement(conn,
                          "SELECT id, thread_id, turn_id, author_json, body, created_at_ms, reply_to_id FROM messages "
                          "WHERE thread_id = ?1 ORDER BY seq LIMIT -1 OFFSET ?2",
                          thread, skip);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    AuthorCache authors;
    auto rows = collect<core::MessageRecord>(
        *stmt, [&authors](const Statement& s) { return message_with_author(s, authors.decode_column(s, 3)); });
    if (!rows) return std::unexpected(std::move(rows.error()));
    messages = std::move(*rows);
  }
  // With no messages after the skip, the attachment query is not run.
  if (messages.empty()) return messages;
  // The subquery repeats the message query's thread, order and offset, so for skip 2 on a thread
  // with five messages it selects only the attachments of messages three to five.
  auto stmt = statement(conn,
                        "SELECT id, thread_id, message_id, filename, mime, size_bytes, storage_path, created_at_ms "
                        "FROM attachments WHERE message_id IN (SELECT id FROM messages WHERE thread_id = ?1 "
                        "ORDER BY seq LIMIT -1 OFFSET ?2) ORDER BY created_at_ms, rowid",
                        thread, skip);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto attachments = collect<core::AttachmentRecord>(*stmt, attachment_from_row);
  if (!attachments) return std::unexpected(std::move(attachments.error()));
  attach(messages, std::move(*attachments));
  return messages;
}

core::StoreResult<std::vector<core::TurnRecord>> load_turns(Connection& conn) {
  auto stmt = statement(conn, kTurnsInOrder);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::TurnRecord>(*stmt, turn_from_row);
}

// Loads in a fixed order, providers first and pending permissions last; the first failure returns
// at once and the partly filled snapshot is discarded.
core::StoreResult<core::WorkspaceSnapshot> load_snapshot(Connection& conn) {
  core::WorkspaceSnapshot snapshot;

  auto providers = load_provider_rows(conn);
  if (!providers) return std::unexpected(std::move(providers.error()));
  snapshot.providers = std::move(*providers);

  auto agents = load_agents(conn);
  if (!agents) return std::unexpected(std::move(agents.error()));
  snapshot.agents = std::move(*agents);

  auto threads = load_threads(conn);
  if (!threads) return std::unexpected(std::move(threads.error()));
  snapshot.threads = std::move(*threads);

  auto folders = load_folders(conn);
  if (!folders) return std::unexpected(std::move(folders.error()));
  snapshot.folders = std::move(*folders);

  auto messages = load_messages(conn);
  if (!messages) return std::unexpected(std::move(messages.error()));
  snapshot.messages = std::move(*messages);

  auto turns = load_turns(conn);
  if (!turns) return std::unexpected(std::move(turns.error()));
  snapshot.turns = std::move(*turns);

  auto thoughts = load_thought_digests(conn);
  if (!thoughts) return std::unexpected(std::move(thoughts.error()));
  snapshot.thoughts = std::move(*thoughts);

  auto permissions = load_pending_permissions(conn);
  if (!permissions) return std::unexpected(std::move(permissions.error()));
  snapshot.pending_permissions = std::move(*permissions);

  return snapshot;
}

}  // namespace jov::store::sqlite
