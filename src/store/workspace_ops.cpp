// The store operations on workspace records: agents, threads and their
// members, messages, turns, permission requests, thoughts, providers,
// attachments, folders, the deletions and the start-up repair of turns.
#include <string>
#include <utility>

#include "core/clock.h"
#include "store/query.h"
#include "store/rows.h"
#include "store/snapshot_load.h"
#include "store/snapshot_write.h"
#include "store/sqlite_store.h"

namespace jov::store {

using sqlite::Connection;
using sqlite::done;
using sqlite::execute;
using sqlite::in_transaction;
using sqlite::Row;
using sqlite::statement;
using sqlite::Status;

// --- agents and threads -------------------------------------------------------

core::StoreResult<void> SqliteStore::save_agent(const core::AgentRecord& agent) {
  auto kind = encode(agent.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto config = encode(agent.config);
  if (!config) return std::unexpected(std::move(config.error()));
  return with_conn([&](Connection& conn) {
    return done(execute(conn,
                        "INSERT INTO agents (id, name, pinned, archived_at_ms, kind, config_json) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                        "pinned = excluded.pinned, archived_at_ms = excluded.archived_at_ms, kind = excluded.kind, "
                        "config_json = excluded.config_json",
                        agent.id, agent.name, agent.pinned, agent.archived_at_ms, *kind, *config));
  });
}

// The thread's rows are written inside one transaction, so save_thread_rows does all of its
// statements on the same connection under that transaction.
core::StoreResult<void> SqliteStore::save_thread(const core::ThreadRecord& thread) {
  return with_conn(
      [&](Connection& conn) { return in_transaction(conn, [&] { return sqlite::save_thread_rows(conn, thread); }); });
}

// Removal goes through delete_thread_rows inside one transaction, the same helper delete_agent
// uses for each of the agent's direct threads.
core::StoreResult<void> SqliteStore::delete_thread(const core::ThreadId& id) {
  return with_conn(
      [&](Connection& conn) { return in_transaction(conn, [&] { return sqlite::delete_thread_rows(conn, id); }); });
}

// Work runs in a fixed order: the direct threads are deleted, each team is rewritten without the
// agent, the agent-keyed rows are removed, and the agents row goes last. The first failing step is
// returned from inside in_transaction, and no later step runs after it.
core::StoreResult<void> SqliteStore::delete_agent(const core::AgentId& id,
                                                  const std::vector<core::ThreadId>& direct_threads,
                                                  const std::vector<core::ThreadRecord>& teams_without_agent) {
  return with_conn([&](Connection& conn) {
    return in_transaction(conn, [&]() -> Status {
      for (const core::ThreadId& thread : direct_threads) {
        // Each direct thread is removed with the same helper as delete_thread, so its dependent
        // rows go the same way they do there.
        if (auto deleted = sqlite::delete_thread_rows(conn, thread); !deleted) return deleted;
      }
      for (const core::ThreadRecord& team : teams_without_agent) {
        // The team's batch rows are cleared before the team is saved again from the given record,
        // so no batch from before the agent's removal is left beside the rewritten rows.
        if (auto cleared = done(execute(conn, "DELETE FROM team_batches WHERE thread_id = ?1", team.id)); !cleared) {
          return cleared;
        }
        if (auto saved = sqlite::save_thread_rows(conn, team); !saved) return saved;
      }
      // Member rows are deleted before the folders because their subquery finds folders by
      // agent_id. If thread_folders were emptied first, that subquery would match nothing and the
      // members would stay behind.
      static constexpr std::string_view kDeletes[] = {
          "DELETE FROM delivery_cursors WHERE agent_id = ?1",
          "DELETE FROM turn_thoughts WHERE agent_id = ?1",
          "DELETE FROM thread_folder_members WHERE folder_id IN (SELECT id FROM thread_folders WHERE agent_id = ?1)",
          "DELETE FROM thread_folders WHERE agent_id = ?1",
          "DELETE FROM agents WHERE id = ?1",
      };
      for (std::string_view sql : kDeletes) {
        if (auto deleted = done(execute(conn, sql, id)); !deleted) return deleted;
      }
      return {};
    });
  });
}

// --- messages, turns and permission requests ----------------------------------

core::StoreResult<void> SqliteStore::append_message(const core::MessageRecord& message) {
  // The author is encoded before a connection is taken, so an encode failure returns its error
  // without touching the store.
  auto author = encode(message.author);
  if (!author) return std::unexpected(std::move(author.error()));
  return with_conn([&](Connection& conn) {
    return in_transaction(conn, [&]() -> Status {
      // INSERT OR IGNORE makes execute report zero changed rows when the message id already
      // exists, and the check below relies on that count.
      auto inserted = execute(conn,
                              "INSERT OR IGNORE INTO messages (id, thread_id, turn_id, author_json, body, "
                              "created_at_ms, reply_to_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                              message.id, message.thread_id, message.turn_id, *author,
                              // A reply may be many megabytes: bound where it is, for this one run.
                              sqlite::BorrowedText{message.body}, message.created_at_ms, message.reply_to_id);
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      // A message already stored keeps its first version and its links.
      if (*inserted == 0) return {};
      // An attachment is linked only if it belongs to the message's thread and is either unlinked
      // or already linked to this message. One tied to another message or thread matches nothing,
      // so its link is left as it is.
      for (const core::AttachmentRecord& attachment : message.attachments) {
        auto linked = done(execute(conn,
                                   "UPDATE attachments SET message_id = ?1 WHERE id = ?2 AND thread_id = ?3 "
                                   "AND (message_id IS NULL OR message_id = ?1)",
                                   message.id, attachment.id, message.thread_id));
        if (!linked) return linked;
      }
      return {};
    });
  });
}

// This is an upsert on id. A second save changes only state and ended_at_ms, so thread, agent and
// start time stay as they were first written.
core::StoreResult<void> SqliteStore::save_turn(const core::TurnRecord& turn) {
  auto state = encode(turn.state);
  if (!state) return std::unexpected(std::move(state.error()));
  return with_conn([&](Connection& conn) {
    return done(execute(conn,
                        "INSERT INTO turns (id, thread_id, agent_id, state, started_at_ms, ended_at_ms) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET state = excluded.state, "
                        "ended_at_ms = excluded.ended_at_ms",
                        turn.id, turn.thread_id, turn.agent_id, *state, turn.started_at_ms, turn.ended_at_ms));
  });
}

// On a repeated id only the status changes. Turn, thread and title keep the values of the first
// save.
core::StoreResult<void> SqliteStore::save_permission(const core::PermissionRecord& permission) {
  auto status = encode(permission.status);
  if (!status) return std::unexpected(std::move(status.error()));
  return with_conn([&](Connection& conn) {
    return done(execute(conn,
                        "INSERT INTO permissions (id, turn_id, thread_id, title, status) VALUES (?1, ?2, ?3, ?4, ?5) "
                        "ON CONFLICT(id) DO UPDATE SET status = excluded.status",
                        permission.id, permission.turn_id, permission.thread_id, permission.title, *status));
  });
}

// The whole snapshot is read through with_whole_reader, the same reader write_snapshot uses,
// rather than with_reader.
core::StoreResult<core::WorkspaceSnapshot> SqliteStore::load_snapshot() {
  return with_whole_reader([](Connection& conn) { return sqlite::load_snapshot(conn); });
}

core::StoreResult<void> SqliteStore::write_snapshot(json::Writer& w) {
  return with_whole_reader([&w](Connection& conn) { return sqlite::write_snapshot(conn, w); });
}

// --- thoughts -----------------------------------------------------------------

core::StoreResult<void> SqliteStore::save_thought(const core::ThoughtRecord& thought) {
  // Rows are keyed by turn and section. Saving a section again replaces its body, thread, agent
  // and time in place rather than adding a row.
  return with_conn([&](Connection& conn) {
    return done(execute(conn,
                        "INSERT INTO turn_thoughts (turn_id, thread_id, agent_id, section, body, updated_at_ms) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(turn_id, section) DO UPDATE SET "
                        "thread_id = excluded.thread_id, agent_id = excluded.agent_id, body = excluded.body, "
                        "updated_at_ms = excluded.updated_at_ms",
                        thought.turn_id, thought.thread_id, thought.agent_id, thought.section, thought.body,
                        thought.updated_at_ms));
  });
}

core::StoreResult<core::ThoughtTrail> SqliteStore::load_thoughts(const core::TurnId& turn) {
  return with_reader([&](Connection& conn) -> core::StoreResult<core::ThoughtTrail> {
    // Sections come back in section order, which is the order of the trail's sections vector.
    auto stmt = statement(
        conn, "SELECT section, body, updated_at_ms FROM turn_thoughts WHERE turn_id = ?1 ORDER BY section", turn);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto sections = sqlite::collect<core::ThoughtSection>(
        *stmt, [](const sqlite::Statement& s) -> core::StoreResult<core::ThoughtSection> {
          Row row(s);
          core::ThoughtSection section{
              .section = row.low32(0), .body = row.get<std::string>(1), .updated_at_ms = row.bits(2)};
          if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
          return section;
        });
    if (!sections) return std::unexpected(std::move(sections.error()));

    // Stored thoughts that reach a bound of the log were cut while they were
    // written: at least as many sections, bytes in one, or bytes in all.
    std::size_t total = 0;
    // The check uses >=, so a trail that exactly reaches a limit is flagged even if nothing was
    // cut. For example, a trail holding exactly kThoughtMaxSections sections is marked truncated.
    bool truncated = sections->size() >= core::kThoughtMaxSections;
    for (const core::ThoughtSection& s : *sections) {
      total += s.body.size();
      if (s.body.size() >= core::kThoughtSectionMaxBytes) truncated = true;
    }
    // The total is the sum of all section bodies. Several sections each under the per-section
    // bound can still reach the per-turn bound together.
    if (total >= core::kThoughtTurnMaxBytes) truncated = true;
    return core::ThoughtTrail{.turn_id = turn, .sections = std::move(*sections), .truncated = truncated};
  });
}

// The turns beyond the newest keep are returned and then have their thoughts deleted. For example,
// with five turns and keep 2, the three oldest turns are listed and removed. With keep 0, every
// turn is listed and the LIMIT 0 subquery keeps none.
core::StoreResult<std::vector<core::TurnId>> SqliteStore::prune_thoughts(const core::ThreadId& thread,
                                                                         std::uint32_t keep) {
  return with_conn([&](Connection& conn) -> core::StoreResult<std::vector<core::TurnId>> {
    // Turns newest first by the row of their first stored section.
    auto stmt = statement(conn,
                          "SELECT turn_id FROM turn_thoughts WHERE thread_id = ?1 GROUP BY turn_id "
                          "ORDER BY MIN(rowid) DESC LIMIT -1 OFFSET ?2",
                          thread, keep);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto pruned = sqlite::collect<core::TurnId>(
        *stmt, [](const sqlite::Statement& s) { return sqlite::or_storage(s.get<core::TurnId>(0)); });
    if (!pruned) return std::unexpected(std::move(pruned.error()));
    // When nothing is beyond keep, the empty list is returned and no DELETE is run.
    if (pruned->empty()) return pruned;
    // The DELETE picks its rows again from the same newest-first grouping with LIMIT keep, rather
    // than from the list just read. It removes every section of the turns outside that set.
    auto deleted = execute(conn,
                           "DELETE FROM turn_thoughts WHERE thread_id = ?1 AND turn_id NOT IN (SELECT turn_id FROM "
                           "turn_thoughts WHERE thread_id = ?1 GROUP BY turn_id ORDER BY MIN(rowid) DESC LIMIT ?2)",
                           thread, keep);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return pruned;
  });
}

// A missing thread gives std::nullopt rather than an error. Errors come only from the query or
// from reading the row.
core::StoreResult<std::optional<core::ThreadScope>> SqliteStore::thread_scope(const core::ThreadId& thread) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::optional<core::ThreadScope>> {
    auto stmt = statement(conn, "SELECT kind, direct_agent FROM threads WHERE id = ?1", thread);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto found = sqlite::next_row(*stmt);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    Row row(*stmt);
    // The kind column holds JSON and is decoded, while a NULL direct_agent becomes an empty
    // optional.
    core::ThreadScope scope{.kind = row.json<core::ThreadKind>(0, "threads.kind"),
                            .direct_agent = row.get<std::optional<core::AgentId>>(1)};
    if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
    return scope;
  });
}

// --- providers ----------------------------------------------------------------

namespace {

// All four encoded fields are checked before anything is written. On conflict every column except
// id and created_at_ms is replaced, so a provider keeps its first creation time.
Status upsert_provider(Connection& conn, const core::ProviderRecord& provider) {
  auto kind = encode(provider.kind);
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto config = encode(provider.config);
  if (!config) return std::unexpected(std::move(config.error()));
  auto models = encode(provider.models);
  if (!models) return std::unexpected(std::move(models.error()));
  auto source = encode(provider.models_source);
  if (!source) return std::unexpected(std::move(source.error()));
  return done(execute(
        conn,
        "INSERT INTO providers (id, kind, label, config_json, models_json, models_source, models_refreshed_at_ms, "
        "models_error, is_default, created_at_ms, updated_at_ms) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, "
        "label = excluded.label, config_json = excluded.config_json, models_json = excluded.models_json, "
        "models_source = excluded.models_source, models_refreshed_at_ms = excluded.models_refreshed_at_ms, "
        "models_error = excluded.models_error, is_default = excluded.is_default, "
        "updated_at_ms = excluded.updated_at_ms",
        provider.id, *kind, provider.label, *config, *models, *source, provider.models_refreshed_at_ms,
        provider.models_error, provider.is_default, provider.created_at_ms, provider.updated_at_ms));
}

}  // namespace

core::StoreResult<void> SqliteStore::save_provider(const core::ProviderRecord& provider) {
  return with_conn([&](Connection& conn) { return upsert_provider(conn, provider); });
}

core::StoreResult<void> SqliteStore::save_providers(const std::vector<core::ProviderRecord>& providers) {
  // The same upsert_provider as save_provider is applied to each record through save_each.
  return with_conn([&](Connection& conn) { return sqlite::save_each(conn, providers, upsert_provider); });
}

core::StoreResult<void> SqliteStore::delete_provider(const core::ProviderId& id) {
  return with_conn([&](Connection& conn) { return done(execute(conn, "DELETE FROM providers WHERE id = ?1", id)); });
}

core::StoreResult<std::vector<core::ProviderRecord>> SqliteStore::load_providers() {
  return with_reader([](Connection& conn) { return sqlite::load_provider_rows(conn); });
}

// --- attachments --------------------------------------------------------------

core::StoreResult<void> SqliteStore::save_attachment(const core::AttachmentRecord& attachment) {
  // On an existing id, only filename, mime, size and storage path change. Thread, message link and
  // creation time stay as they were first written.
  return with_conn([&](Connection& conn) -> Status {
    // One statement: the thread's presence is read in the same step as the
    // row is written, so a deletion of the thread is either wholly before
    // it (nothing written) or wholly after it (the row goes with the thread).
    auto changed = execute(conn,
                           "INSERT INTO attachments (id, thread_id, message_id, filename, mime, size_bytes, "
                           "storage_path, created_at_ms) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8 "
                           "WHERE EXISTS (SELECT 1 FROM threads WHERE id = ?2) ON CONFLICT(id) "
                           "DO UPDATE SET filename = excluded.filename, mime = excluded.mime, "
                           "size_bytes = excluded.size_bytes, storage_path = excluded.storage_path",
                           attachment.id, attachment.thread_id, attachment.message_id, attachment.filename,
                           attachment.mime, attachment.size_bytes, attachment.storage_path, attachment.created_at_ms);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // No changed row means the EXISTS test found no thread, including for an id already stored, so
    // this is reported as an unknown thread.
    if (*changed == 0) return std::unexpected(core::CoreError::unknown_thread(attachment.thread_id));
    return {};
  });
}

// An absent id gives std::nullopt. A present row is decoded by attachment_from_row, the same
// decoder load_attachments uses.
core::StoreResult<std::optional<core::AttachmentRecord>> SqliteStore::load_attachment(const core::AttachmentId& id) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::optional<core::AttachmentRecord>> {
    auto stmt = statement(conn,
                          "SELECT id, thread_id, message_id, filename, mime, size_bytes, storage_path, "
                          "created_at_ms FROM attachments WHERE id = ?1",
                          id);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto found = sqlite::next_row(*stmt);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    auto record = sqlite::attachment_from_row(*stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::move(*record);
  });
}

core::StoreResult<std::vector<core::AttachmentRecord>> SqliteStore::load_attachments(const core::ThreadId& thread) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::vector<core::AttachmentRecord>> {
    // Attachments come back oldest first, and rowid breaks ties between equal creation times.
    auto stmt = statement(conn,
                          "SELECT id, thread_id, message_id, filename, mime, size_bytes, storage_path, "
                          "created_at_ms FROM attachments WHERE thread_id = ?1 ORDER BY created_at_ms, rowid",
                          thread);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return sqlite::collect<core::AttachmentRecord>(*stmt, sqlite::attachment_from_row);
  });
}

// --- folders ------------------------------------------------------------------

core::StoreResult<void> SqliteStore::save_folder(const core::FolderRecord& folder) {
  return with_conn([&](Connection& conn) { return sqlite::upsert_folder(conn, folder); });
}

core::StoreResult<void> SqliteStore::save_folders(const std::vector<core::FolderRecord>& folders) {
  return with_conn([&](Connection& conn) { return sqlite::save_each(conn, folders, sqlite::upsert_folder); });
}

// Threads are detached from the folder and its member rows are removed before the folder row
// itself, so nothing is left pointing at a deleted folder.
core::StoreResult<void> SqliteStore::delete_folder(const core::FolderId& id) {
  return with_conn([&](Connection& conn) {
    return in_transaction(conn, [&]() -> Status {
      static constexpr std::string_view kSteps[] = {
          "UPDATE threads SET folder_id = NULL WHERE folder_id = ?1",
          "DELETE FROM thread_folder_members WHERE folder_id = ?1",
          "DELETE FROM thread_folders WHERE id = ?1",
      };
      for (std::string_view sql : kSteps) {
        if (auto step = done(execute(conn, sql, id)); !step) return step;
      }
      return {};
    });
  });
}

core::StoreResult<std::vector<core::FolderRecord>> SqliteStore::load_folders() {
  return with_reader([](Connection& conn) { return sqlite::load_folders(conn); });
}

// --- start-up repair ----------------------------------------------------------

core::StoreResult<std::uint64_t> SqliteStore::reconcile_interrupted_turns() {
  // The clock is read once, so every repaired turn gets the same end time.
  const std::uint64_t now = core::now_ms();
  auto interrupted = encode(core::TurnState::interrupted);
  auto running = encode(core::TurnState::running);
  auto waiting = encode(core::TurnState::waiting_permission);
  auto denied = encode(core::PermissionStatus::denied);
  auto pending = encode(core::PermissionStatus::pending);
  // All five encodings are checked before any connection is used. The loop goes through pointers
  // to the results, and the first failure's error is copied out.
  for (const auto* text : {&interrupted, &running, &waiting, &denied, &pending}) {
    if (!*text) return std::unexpected(text->error());
  }
  return with_conn([&](Connection& conn) {
    return in_transaction(conn, [&]() -> core::StoreResult<std::uint64_t> {
      // Running and waiting turns become interrupted. COALESCE keeps an end time that is already
      // set and fills in now only where it is missing.
      auto turns = execute(conn,
                           "UPDATE turns SET state = ?1, ended_at_ms = COALESCE(ended_at_ms, ?2) "
                           "WHERE state IN (?3, ?4)",
                           *interrupted, now, *running, *waiting);
      if (!turns) return std::unexpected(std::move(turns.error()));
      // Every pending permission is denied in the same transaction as the turn repair.
      auto permissions = execute(conn, "UPDATE permissions SET status = ?1 WHERE status = ?2", *denied, *pending);
      if (!permissions) return std::unexpected(std::move(permissions.error()));
      // Only the number of repaired turns is returned. The count of denied permissions is checked
      // for errors but otherwise dropped.
      return static_cast<std::uint64_t>(*turns);
    });
  });
}

}  // namespace jov::store
