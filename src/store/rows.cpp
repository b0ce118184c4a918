/*
 * Turns store rows into core records, loads the provider, folder and attachment lists, and writes
 * folders, threads with their team members, viewer state and the removal of a thread. Each reader
 * fills its record through Row, reading every column before checking status once, so the first bad
 * column fails the record. Loaders take a cached statement and step it with collect. Writers bind
 * values through execute and upsert on the table's key. None of them opens a transaction: a writer
 * that issues several statements is all or none only when run inside in_transaction or save_each.
 */
#include "store/rows.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/clock.h"

namespace jov::store::sqlite {
namespace {

// Columns 0 to 10 follow the order selected by load_provider_rows. The kind, config, models and
// models source are JSON text, and a failure names "providers.<column>". A NULL models_error reads
// as absent.
core::StoreResult<core::ProviderRecord> provider_from_row(const Statement& stmt) {
  Row row(stmt);
  core::ProviderRecord record{
      .id = row.get<core::ProviderId>(0),
      .kind = row.json<core::ProviderKind>(1, "providers.kind"),
      .label = row.get<std::string>(2),
      .config = row.json<core::ProviderConfig>(3, "providers.config_json"),
      .models = row.json<std::vector<core::ModelOption>>(4, "providers.models_json"),
      .models_source = row.json<core::ModelsSource>(5, "providers.models_source"),
      .models_refreshed_at_ms = row.bits(6),
      .models_error = row.get<std::optional<std::string>>(7),
      .is_default = row.flag(8),
      .created_at_ms = row.bits(9),
      .updated_at_ms = row.bits(10),
  };
  // One check after all eleven fields; the record built from defaults is dropped when any column
  // failed.
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

core::StoreResult<core::FolderRecord> folder_from_row(const Statement& stmt) {
  Row row(stmt);
  // position uses Row::position: a negative stored value reads as 0, otherwise the low 32 bits are
  // kept.
  core::FolderRecord record{
      .id = row.get<core::FolderId>(0),
      .agent_id = row.get<core::AgentId>(1),
      .name = row.get<std::string>(2),
      .emoji = row.get<std::optional<std::string>>(3),
      .position = row.position(4),
  };
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return record;
}

}  // namespace

core::StoreResult<std::vector<core::ProviderRecord>> load_provider_rows(Connection& conn) {
  auto stmt = statement(conn,
                        "SELECT id, kind, label, config_json, models_json, models_source, models_refreshed_at_ms, "
                        "models_error, is_default, created_at_ms, updated_at_ms FROM providers "
                        "ORDER BY created_at_ms, rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::ProviderRecord>(*stmt, provider_from_row);
}

core::StoreResult<std::vector<core::FolderRecord>> load_folders(Connection& conn) {
  // Folders are grouped by agent, then ordered by their stored position within each agent, with
  // rowid settling equal positions.
  auto stmt = statement(conn,
                        "SELECT id, agent_id, name, emoji, position FROM thread_folders "
                        "ORDER BY agent_id, position, rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::FolderRecord>(*stmt, folder_from_row);
}

core::StoreResult<std::vector<core::AttachmentRecord>> load_all_attachments(Connection& conn) {
  auto stmt = statement(conn,
                        "SELECT id, thread_id, message_id, filename, mime, size_bytes, storage_path, created_at_ms "
                        "FROM attachments ORDER BY created_at_ms, rowid");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return collect<core::AttachmentRecord>(*stmt, attachment_from_row);
}

// A NULL message_id gives an attachment that belongs to its thread but to no message.
core::StoreResult<core::AttachmentRecord> attachment_from_row(const Statement& stmt) {
  Row row(stmt);
  core::AttachmentRecord record{
      .id = row.get<core::AttachmentId>(0),
      .thread_id = row.get<core::ThreadId>(1),
      .message_id = row.get<std::optional<core::MessageId>>(2),
      .filename = row.get<std::string>(3),
      .mime = row.get<std::string>(4),
      .size_bytes = row.bits(5),
      .storage_path = row.get<std::string>(6),
      .url = {},
      .created_at_ms = row.bits(7),
  };
  // The URL is built only after every column read cleanly, so a failed row never derives a URL
  // from default ids. It comes from the thread and attachment ids, not from storage_path.
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  record.url = core::AttachmentRecord::url_for(record.thread_id, record.id);
  return record;
}

core::StoreResult<core::ViewerThreadState> viewer_state_from_row(const Statement& stmt) {
  Row row(stmt);
  // A NULL snoozed_until reads as no snooze; a negative stored value reads as 0.
  core::ViewerThreadState state{
      .user_id = row.get<core::UserId>(0),
      .thread_id = row.get<core::ThreadId>(1),
      .last_read_message_id = row.get<std::optional<core::MessageId>>(2),
      .marked_unread = row.flag(3),
      .snoozed_until = row.optional_count(4),
  };
  if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
  return state;
}

Status upsert_folder(Connection& conn, const core::FolderRecord& folder) {
  // created_at_ms is set to the current time only on first insert. The conflict update leaves it
  // out, so a later save keeps the original creation time.
  auto done = execute(conn,
                      "INSERT INTO thread_folders (id, agent_id, name, emoji, position, created_at_ms) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET agent_id = excluded.agent_id, "
                      "name = excluded.name, emoji = excluded.emoji, position = excluded.position",
                      folder.id, folder.agent_id, folder.name, folder.emoji, folder.position, core::now_ms());
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Status save_thread_rows(Connection& conn, const core::ThreadRecord& thread) {
  // The kind is encoded before any write, so a kind that cannot be encoded changes nothing.
  auto kind = encode(thread.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  // created_at_ms is missing from the update list, so re-saving a thread never moves it in the
  // creation-time order.
  auto saved =
      execute(conn,
              "INSERT INTO threads (id, title, kind, direct_agent, created_at_ms, description, pinned, "
              "archived_at_ms, folder_id, link_url, pinned_message_id) "
              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET "
              "title = excluded.title, kind = excluded.kind, direct_agent = excluded.direct_agent, "
              "description = excluded.description, pinned = excluded.pinned, "
              "archived_at_ms = excluded.archived_at_ms, folder_id = excluded.folder_id, "
              "link_url = excluded.link_url, pinned_message_id = excluded.pinned_message_id",
              thread.id, thread.title, *kind, thread.direct_agent, thread.created_at_ms, thread.description,
              thread.pinned, thread.archived_at_ms, thread.folder_id, thread.link_url, thread.pinned_message_id);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Team members are replaced wholesale: every old row is deleted and each current member inserted
  // with its position. An empty members list leaves the thread with none. A failed insert after
  // the delete stays unless the caller's transaction rolls back.
  auto cleared = execute(conn, "DELETE FROM team_members WHERE thread_id = ?1", thread.id);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  for (const core::TeamMemberRecord& member : thread.members) {
    auto added = execute(conn, "INSERT INTO team_members (thread_id, agent_id, position) VALUES (?1, ?2, ?3)",
                         thread.id, member.agent_id, member.position);
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

Status delete_thread_rows(Connection& conn, const core::ThreadId& thread) {
  // Every table keyed by thread_id is cleared before the thread row itself, which goes last. A
  // thread with no rows in a table simply deletes nothing there.
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM team_members WHERE thread_id = ?1",
      "DELETE FROM attachments WHERE thread_id = ?1",
      "DELETE FROM messages WHERE thread_id = ?1",
      "DELETE FROM turns WHERE thread_id = ?1",
      "DELETE FROM permissions WHERE thread_id = ?1",
      "DELETE FROM message_attribution WHERE thread_id = ?1",
      "DELETE FROM delivery_cursors WHERE thread_id = ?1",
      "DELETE FROM turn_thoughts WHERE thread_id = ?1",
      "DELETE FROM team_batches WHERE thread_id = ?1",
      "DELETE FROM thread_viewer_state WHERE thread_id = ?1",
      "DELETE FROM thread_folder_members WHERE thread_id = ?1",
      "DELETE FROM threads WHERE id = ?1",
  };
  for (std::string_view sql : kDeletes) {
    // The loop stops at the first failed delete. The tables already cleared stay cleared unless
    // the caller's transaction rolls back; for example, a failure on turns leaves members,
    // attachments and messages gone.
    auto done = execute(conn, sql, thread);
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return {};
}

Status save_viewer_state_conn(Connection& conn, const core::ViewerThreadState& state) {
  // The column is signed: a later instant is kept as the latest it holds.
  std::optional<std::uint64_t> snoozed_until = state.snoozed_until;
  // For example, a snoozed_until of the largest 64-bit unsigned value is stored as
  // kLatestSnoozeMs. An absent value stays absent and is written as NULL.
  if (snoozed_until) snoozed_until = std::min(*snoozed_until, core::kLatestSnoozeMs);
  // One row per user and thread: a second save for the same pair overwrites its read marker,
  // unread flag and snooze.
  auto done = execute(conn,
                      "INSERT INTO thread_viewer_state (user_id, thread_id, last_read_message_id, marked_unread, "
                      "snoozed_until) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(user_id, thread_id) DO UPDATE SET "
                      "last_read_message_id = excluded.last_read_message_id, "
                      "marked_unread = excluded.marked_unread, snoozed_until = excluded.snoozed_until",
                      state.user_id, state.thread_id, state.last_read_message_id, state.marked_unread, snoozed_until);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace jov::store::sqlite
