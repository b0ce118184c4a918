/*
 * Brings an SQLite database file up to kSchemaVersion and then makes sure the narrow read indexes
 * exist. migrate reads and checks the stored version, then run_migration_steps calls run_step for
 * each step number from the one after it up to the target. Each step runs in its own transaction
 * and, from step 3 on, records its number there. The steps guard every change with IF NOT EXISTS
 * or the *_if_exists and *_if_missing helpers, so rerunning one on a file that already has its
 * changes leaves the file unchanged. Later steps rename the conversation and room names and
 * rewrite stored text and JSON documents to the new link scheme and keys.
 */
#include "store/migrate.h"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/parse.h"
#include "json/write.h"
#include "store/schema.h"

namespace jov::store {
namespace {

using Status = std::expected<void, core::CoreError>;

// The JSON texts of the team thread kind and its legacy name, as the kind
// column stores them.
constexpr std::string_view kTeamKind = "\"team\"";
constexpr std::string_view kLegacyTeamKind = "\"room\"";

// kLegacyLinkScheme is the thread link prefix that replace_text_in_columns rewrites to
// kLinkScheme.
constexpr std::string_view kLegacyLinkScheme = "vesk://thread/";
constexpr std::string_view kLinkScheme = "jov://thread/";

// Runs SQL text as given, with no bound values; used for DDL and for several statements in one
// batch.
Status exec(sqlite::Connection& conn, std::string_view sql) { return sqlite::or_storage(conn.execute(sql)); }

template <class... Args>
Status run(sqlite::Connection& conn, std::string_view sql, const Args&... args) {
  // Values are bound positionally to ?1, ?2, and so on rather than spliced into the SQL text,
  // which is how the kind texts and path prefixes reach their statements.
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
  if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(sqlite::storage(bound.error()));
  return sqlite::or_storage(stmt->run());
}

// "DROP INDEX IF EXISTS {old};{create}" as one batch, when `guard` exists.
Status replace_index(sqlite::Connection& conn, std::string_view guard, std::string_view old_index,
                     std::string_view create) {
  // `guard` is the table the index belongs to; if that table was never created there is nothing to
  // index and the step is skipped.
  auto exists = table_exists(conn, guard);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  return exec(conn, fmt::format("DROP INDEX IF EXISTS {};{}", old_index, create));
}

Status update_legacy_team_kind(sqlite::Connection& conn) {
  auto exists = table_exists(conn, "threads");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  // Matches only the exact stored text including its quotes; it is called from step10 and again
  // from step11, and a second run finds no legacy rows left.
  return run(conn, "UPDATE threads SET kind = ?1 WHERE kind = ?2", kTeamKind, kLegacyTeamKind);
}

// One column to add; declared_type is appended verbatim after the column name, so it may carry NOT
// NULL and DEFAULT clauses.
struct NewColumn {
  std::string_view table;
  std::string_view column;
  std::string_view declared_type;
};

template <std::size_t N>
Status add_columns(sqlite::Connection& conn, const std::array<NewColumn, N>& columns) {
  // Returns at the first failure; columns that already exist are skipped by add_column_if_missing.
  for (const NewColumn& c : columns) {
    if (auto added = add_column_if_missing(conn, c.table, c.column, c.declared_type); !added) return added;
  }
  return {};
}

// --- the steps --------------------------------------------------------------

Status step1(sqlite::Connection& conn) {
  // The base tables under their first names; later steps add columns to them and rename them.
  return exec(conn, R"sql(
    CREATE TABLE IF NOT EXISTS agents (
      id TEXT PRIMARY KEY NOT NULL,
      name TEXT NOT NULL,
      kind TEXT NOT NULL,
      config_json TEXT NOT NULL
    );
    CREATE TABLE IF NOT EXISTS conversations (
      id TEXT PRIMARY KEY NOT NULL,
      title TEXT NOT NULL,
      kind TEXT NOT NULL,
      direct_agent TEXT,
      created_at_ms INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS participants (
      conversation_id TEXT NOT NULL,
      agent_id TEXT NOT NULL,
      position INTEGER NOT NULL,
      PRIMARY KEY (conversation_id, agent_id)
    );
    CREATE TABLE IF NOT EXISTS messages (
      seq INTEGER PRIMARY KEY AUTOINCREMENT,
      id TEXT NOT NULL UNIQUE,
      conversation_id TEXT NOT NULL,
      turn_id TEXT,
      author_json TEXT NOT NULL,
      body TEXT NOT NULL,
      created_at_ms INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS messages_by_conversation ON messages (conversation_id, seq);
    CREATE TABLE IF NOT EXISTS turns (
      id TEXT PRIMARY KEY NOT NULL,
      conversation_id TEXT NOT NULL,
      agent_id TEXT NOT NULL,
      state TEXT NOT NULL,
      started_at_ms INTEGER NOT NULL,
      ended_at_ms INTEGER
    );
    CREATE INDEX IF NOT EXISTS turns_by_state ON turns (state);
    CREATE TABLE IF NOT EXISTS permissions (
      id TEXT PRIMARY KEY NOT NULL,
      turn_id TEXT NOT NULL,
      conversation_id TEXT NOT NULL,
      title TEXT NOT NULL,
      status TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS permissions_by_status ON permissions (status);
  )sql");
}

Status step2(sqlite::Connection& conn) {
  // These tables still use the conversation and room names that step9 and step10 rename.
  return exec(conn, R"sql(
    CREATE TABLE IF NOT EXISTS message_attribution (
      message_id TEXT PRIMARY KEY NOT NULL,
      conversation_id TEXT NOT NULL,
      json TEXT NOT NULL
    );
    CREATE INDEX IF NOT EXISTS message_attribution_by_conversation ON message_attribution (conversation_id);
    CREATE TABLE IF NOT EXISTS room_batches (
      conversation_id TEXT PRIMARY KEY NOT NULL,
      json TEXT NOT NULL,
      updated_at_ms INTEGER NOT NULL
    );
    CREATE TABLE IF NOT EXISTS delivery_cursors (
      conversation_id TEXT NOT NULL,
      agent_id TEXT NOT NULL,
      cursor INTEGER NOT NULL,
      PRIMARY KEY (conversation_id, agent_id)
    );
    CREATE TABLE IF NOT EXISTS delegations (
      id TEXT PRIMARY KEY NOT NULL,
      root_id TEXT NOT NULL,
      parent_id TEXT,
      depth INTEGER NOT NULL,
      status TEXT NOT NULL,
      json TEXT NOT NULL,
      created_at_ms INTEGER NOT NULL,
      updated_at_ms INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS delegations_by_root ON delegations (root_id, created_at_ms);
    CREATE TABLE IF NOT EXISTS delegation_events (
      seq INTEGER PRIMARY KEY AUTOINCREMENT,
      delegation_id TEXT NOT NULL,
      kind TEXT NOT NULL,
      at_ms INTEGER NOT NULL,
      detail TEXT
    );
    CREATE INDEX IF NOT EXISTS delegation_events_by_delegation ON delegation_events (delegation_id, seq);
  )sql");
}

Status step3(sqlite::Connection& conn) {
  // SQLite's ADD COLUMN only accepts NOT NULL when a default is given, hence DEFAULT 0 on pinned.
  constexpr std::array<NewColumn, 3> columns{{
      {"conversations", "description", "TEXT"},
      {"conversations", "pinned", "INTEGER NOT NULL DEFAULT 0"},
      {"conversations", "archived_at_ms", "INTEGER"},
  }};
  if (auto added = add_columns(conn, columns); !added) return added;
  // The columns are added before this batch; no index here refers to them.
  return exec(conn, R"sql(
    CREATE TABLE IF NOT EXISTS conversation_viewer_state (
      user_id TEXT NOT NULL,
      conversation_id TEXT NOT NULL,
      last_read_message_id TEXT,
      marked_unread INTEGER NOT NULL DEFAULT 0,
      snoozed_until INTEGER,
      PRIMARY KEY (user_id, conversation_id)
    );
    CREATE INDEX IF NOT EXISTS viewer_state_by_conversation ON conversation_viewer_state (conversation_id);
    CREATE TABLE IF NOT EXISTS conversation_folders (
      id TEXT PRIMARY KEY NOT NULL,
      name TEXT NOT NULL,
      position INTEGER NOT NULL DEFAULT 0,
      created_at_ms INTEGER NOT NULL DEFAULT 0
    );
    CREATE TABLE IF NOT EXISTS conversation_folder_members (
      folder_id TEXT NOT NULL,
      conversation_id TEXT NOT NULL,
      PRIMARY KEY (folder_id, conversation_id)
    );
    CREATE INDEX IF NOT EXISTS folder_members_by_conversation ON conversation_folder_members (conversation_id);
  )sql");
}

Status step4(sqlite::Connection& conn) {
  constexpr std::array<NewColumn, 4> columns{{
      {"conversations", "folder_id", "TEXT"},
      {"conversations", "link_url", "TEXT"},
      {"conversation_folders", "agent_id", "TEXT NOT NULL DEFAULT ''"},
      {"conversation_folders", "emoji", "TEXT"},
  }};
  // The columns must exist before the indexes below are created on folder_id and agent_id.
  if (auto added = add_columns(conn, columns); !added) return added;
  return exec(conn, R"sql(
    CREATE INDEX IF NOT EXISTS folders_by_agent ON conversation_folders (agent_id, position);
    CREATE INDEX IF NOT EXISTS conversations_by_folder ON conversations (folder_id);
  )sql");
}

Status step5(sqlite::Connection& conn) {
  constexpr std::array<NewColumn, 2> columns{{
      {"agents", "pinned", "INTEGER NOT NULL DEFAULT 0"},
      {"agents", "archived_at_ms", "INTEGER"},
  }};
  // archived_at_ms must be added before the index on it.
  if (auto added = add_columns(conn, columns); !added) return added;
  return exec(conn, "CREATE INDEX IF NOT EXISTS agents_by_visibility ON agents (archived_at_ms)");
}

Status step6(sqlite::Connection& conn) {
  constexpr std::array<NewColumn, 2> columns{{
      {"messages", "reply_to_id", "TEXT"},
      {"conversations", "pinned_message_id", "TEXT"},
  }};
  // reply_to_id must be added before messages_by_reply is built on it.
  if (auto added = add_columns(conn, columns); !added) return added;
  return exec(conn, "CREATE INDEX IF NOT EXISTS messages_by_reply ON messages (reply_to_id)");
}

Status step7(sqlite::Connection& conn) {
  return exec(conn, R"sql(
    CREATE TABLE IF NOT EXISTS attachments (
      id TEXT PRIMARY KEY NOT NULL,
      conversation_id TEXT NOT NULL,
      message_id TEXT,
      filename TEXT NOT NULL,
      mime TEXT NOT NULL,
      size_bytes INTEGER NOT NULL,
      storage_path TEXT NOT NULL,
      created_at_ms INTEGER NOT NULL
    );
    CREATE INDEX IF NOT EXISTS attachments_by_conversation ON attachments (conversation_id, created_at_ms);
    CREATE INDEX IF NOT EXISTS attachments_by_message ON attachments (message_id);
  )sql");
}

Status step8(sqlite::Connection& conn) {
  return exec(conn, R"sql(
    CREATE TABLE IF NOT EXISTS providers (
      id TEXT PRIMARY KEY NOT NULL,
      kind TEXT NOT NULL,
      label TEXT NOT NULL,
      config_json TEXT NOT NULL,
      models_json TEXT NOT NULL,
      models_source TEXT NOT NULL,
      models_refreshed_at_ms INTEGER NOT NULL DEFAULT 0,
      models_error TEXT,
      is_default INTEGER NOT NULL DEFAULT 0,
      created_at_ms INTEGER NOT NULL DEFAULT 0,
      updated_at_ms INTEGER NOT NULL DEFAULT 0
    );
  )sql");
}

// Tables are renamed before columns because the column list below names thread_viewer_state and
// thread_folder_members by their new names.
Status step9(sqlite::Connection& conn) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> tables{{
      {"conversations", "threads"},
      {"conversation_viewer_state", "thread_viewer_state"},
      {"conversation_folders", "thread_folders"},
      {"conversation_folder_members", "thread_folder_members"},
  }};
  for (const auto& [from, to] : tables) {
    if (auto renamed = rename_table_if_exists(conn, from, to); !renamed) return renamed;
  }
  // room_batches is still under its old name here; step10 renames it to team_batches.
  constexpr std::array<std::string_view, 10> with_thread_column{
      "participants", "messages",         "turns",       "permissions",         "message_attribution",
      "room_batches", "delivery_cursors", "attachments", "thread_viewer_state", "thread_folder_members",
  };
  for (std::string_view table : with_thread_column) {
    // Skips tables that are absent and columns already renamed, so a partly upgraded file is
    // finished without error.
    if (auto renamed = rename_column_if_exists(conn, table, "conversation_id", "thread_id"); !renamed) return renamed;
  }
  struct IndexReplacement {
    std::string_view guard;
    std::string_view old_index;
    std::string_view create;
  };
  // Each guard names the table by its post-rename name; the old index is dropped and a new one is
  // created under a thread name over thread_id.
  constexpr std::array<IndexReplacement, 6> indexes{{
      {"messages", "messages_by_conversation",
       "CREATE INDEX IF NOT EXISTS messages_by_thread ON messages (thread_id, seq)"},
      {"message_attribution", "message_attribution_by_conversation",
       "CREATE INDEX IF NOT EXISTS message_attribution_by_thread ON message_attribution (thread_id)"},
      {"thread_viewer_state", "viewer_state_by_conversation",
       "CREATE INDEX IF NOT EXISTS viewer_state_by_thread ON thread_viewer_state (thread_id)"},
      {"thread_folder_members", "folder_members_by_conversation",
       "CREATE INDEX IF NOT EXISTS folder_members_by_thread ON thread_folder_members (thread_id)"},
      {"threads", "conversations_by_folder", "CREATE INDEX IF NOT EXISTS threads_by_folder ON threads (folder_id)"},
      {"attachments", "attachments_by_conversation",
       "CREATE INDEX IF NOT EXISTS attachments_by_thread ON attachments (thread_id, created_at_ms)"},
  }};
  for (const IndexReplacement& r : indexes) {
    if (auto replaced = replace_index(conn, r.guard, r.old_index, r.create); !replaced) return replaced;
  }
  return {};
}

Status step10(sqlite::Connection& conn) {
  // Both renames are skipped if the old table is absent or the new name is already taken.
  if (auto renamed = rename_table_if_exists(conn, "participants", "team_members"); !renamed) return renamed;
  if (auto renamed = rename_table_if_exists(conn, "room_batches", "team_batches"); !renamed) return renamed;
  return update_legacy_team_kind(conn);
}

Status step11(sqlite::Connection& conn) {
  // Runs again so that thread rows stored with the legacy kind after step10 are also updated.
  if (auto updated = update_legacy_team_kind(conn); !updated) return updated;
  // The three tables that hold JSON documents, each with its key column for the row-by-row
  // rewrite.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> documents{{
      {"message_attribution", "message_id"},
      {"team_batches", "thread_id"},
      {"delegations", "id"},
  }};
  for (const auto& [table, key] : documents) {
    if (auto done = normalize_legacy_json_column(conn, table, key); !done) return done;
  }
  return {};
}

Status step12(sqlite::Connection& conn) {
  return exec(conn, R"sql(
    CREATE TABLE IF NOT EXISTS turn_thoughts (
      turn_id TEXT NOT NULL,
      thread_id TEXT NOT NULL,
      agent_id TEXT NOT NULL,
      section INTEGER NOT NULL,
      body TEXT NOT NULL,
      updated_at_ms INTEGER NOT NULL,
      PRIMARY KEY (turn_id, section)
    );
    CREATE INDEX IF NOT EXISTS turn_thoughts_by_thread ON turn_thoughts (thread_id);
    CREATE INDEX IF NOT EXISTS turn_thoughts_by_agent ON turn_thoughts (agent_id);
  )sql");
}

Status step13(sqlite::Connection& conn) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 6> columns{{
      {"messages", "body"},
      {"threads", "title"},
      {"threads", "description"},
      {"message_attribution", "json"},
      {"team_batches", "json"},
      {"delegations", "json"},
  }};
  // Each of these six text columns has the legacy link prefix replaced; missing tables or columns
  // are skipped.
  for (const auto& [table, column] : columns) {
    if (auto done = replace_text_in_columns(conn, table, column); !done) return done;
  }
  auto exists = table_exists(conn, "attachments");
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  // The LIKE pattern limits the update to paths that start with the legacy folder prefix.
  return run(conn,
             "UPDATE attachments SET storage_path = REPLACE(storage_path, ?1, ?2) WHERE storage_path LIKE '.vesk/%'",
             ".vesk/", ".jov/");
}

// The indexes of the narrow thread reads (the team threads, an agent's
// direct threads), each with the snapshot's order after its key.
struct ReadIndex {
  std::string_view name;
  std::string_view create;
};
constexpr std::array<ReadIndex, 2> kReadIndexes{{
    {"threads_by_kind", "CREATE INDEX IF NOT EXISTS threads_by_kind ON threads (kind, created_at_ms)"},
    {"threads_by_direct_agent",
     "CREATE INDEX IF NOT EXISTS threads_by_direct_agent ON threads (direct_agent, created_at_ms)"},
}};

using StepFn = Status (*)(sqlite::Connection&);
// The array must list exactly kSchemaVersion steps; a shorter list would still compile and leave
// null entries. Step N sits at index N - 1.
constexpr std::array<StepFn, kSchemaVersion> kSteps{step1, step2, step3,  step4,  step5,  step6, step7,
                                                    step8, step9, step10, step11, step12, step13};

// Steps 1 and 2 record no version. Every step runs in a transaction of its
// own: a later step also records its number in it, so it commits whole or
// leaves no trace.
Status run_step(sqlite::Connection& conn, std::int64_t number) {
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(sqlite::storage(tx.error()));
  // The caller keeps number within 1..kSchemaVersion; on a failed step the commit is never
  // reached.
  if (auto done = kSteps[static_cast<std::size_t>(number - 1)](conn); !done) return done;
  if (number >= 3) {
    if (auto recorded = write_schema_version(conn, number); !recorded) return recorded;
  }
  return sqlite::or_storage(tx->commit());
}

// Collapses repeated keys to one member: the first one's place, the last
// one's value.
void collapse_repeated_keys(json::Object& object) {
  // Fewer than two members cannot repeat a key.
  if (object.size() < 2) return;
  // A cheap first pass with views into the existing keys; it stops at the first repeat, and
  // objects without repeats are never rebuilt.
  std::unordered_map<std::string_view, std::size_t> seen;
  bool repeated = false;
  for (const json::Member& m : object) {
    if (!seen.try_emplace(m.key, 0).second) {
      repeated = true;
      break;
    }
  }
  if (!repeated) return;
  json::Object out;
  out.reserve(object.size());
  // This map owns its keys because members are moved out of `object` below, which would leave
  // views into them dangling.
  std::unordered_map<std::string, std::size_t> place;
  for (json::Member& m : object) {
    // The map stores each key's index in `out`; for example {a:1, b:2, a:3} becomes {a:3, b:2}.
    auto [it, fresh] = place.try_emplace(m.key, out.size());
    if (fresh) {
      out.push_back(std::move(m));
    } else {
      out[it->second].value = std::move(m.value);
    }
  }
  object = std::move(out);
}

// Returns the first member with `key`, or nullptr; the pointer is into the object's storage and is
// invalid once members are added or removed.
json::Member* find_member(json::Object& object, std::string_view key) {
  for (json::Member& m : object) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

}  // namespace

std::expected<bool, core::CoreError> table_exists(sqlite::Connection& conn, std::string_view table) {
  // A cached statement reused on every call; it counts tables whose name matches exactly.
  auto stmt = conn.cached("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
  if (auto bound = stmt->bind(1, table); !bound) return std::unexpected(sqlite::storage(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite::storage(row.error()));
  // COUNT(*) always yields a row, but a missing row is still read as no table.
  if (!*row) return false;
  auto count = stmt->get<std::int64_t>(0);
  if (!count) return std::unexpected(sqlite::storage(count.error()));
  return *count > 0;
}

std::expected<bool, core::CoreError> column_exists(sqlite::Connection& conn, std::string_view table,
                                                   std::string_view column) {
  auto stmt = conn.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite::storage(row.error()));
    if (!*row) return false;
    auto name = stmt->text_view(1);
    if (!name) return std::unexpected(sqlite::storage(name.error()));
    if (*name == column) return true;
  }
}

std::expected<void, core::CoreError> add_column_if_missing(sqlite::Connection& conn, std::string_view table,
                                                           std::string_view column, std::string_view declared_type) {
  auto exists = column_exists(conn, table, column);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return {};
  // The existence check makes this idempotent, so a rerun step does not fail on a duplicate
  // column.
  return exec(conn, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declared_type));
}

std::expected<void, core::CoreError> rename_table_if_exists(sqlite::Connection& conn, std::string_view from,
                                                            std::string_view to) {
  auto old_exists = table_exists(conn, from);
  if (!old_exists) return std::unexpected(std::move(old_exists.error()));
  if (!*old_exists) return {};
  auto new_exists = table_exists(conn, to);
  if (!new_exists) return std::unexpected(std::move(new_exists.error()));
  // When both names exist nothing is merged or dropped; the old table stays as it is.
  if (*new_exists) return {};
  return exec(conn, fmt::format("ALTER TABLE {} RENAME TO {}", from, to));
}

std::expected<void, core::CoreError> rename_column_if_exists(sqlite::Connection& conn, std::string_view table,
                                                             std::string_view from, std::string_view to) {
  auto exists = table_exists(conn, table);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto has_old = column_exists(conn, table, from);
  if (!has_old) return std::unexpected(std::move(has_old.error()));
  if (!*has_old) return {};
  auto has_new = column_exists(conn, table, to);
  if (!has_new) return std::unexpected(std::move(has_new.error()));
  // Skipped when the table or old column is missing or the new column exists, so each rename
  // happens at most once.
  if (*has_new) return {};
  return exec(conn, fmt::format("ALTER TABLE {} RENAME COLUMN {} TO {}", table, from, to));
}

std::expected<void, core::CoreError> replace_text_in_columns(sqlite::Connection& conn, std::string_view table,
                                                             std::string_view column) {
  auto exists = table_exists(conn, table);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};
  auto has_column = column_exists(conn, table, column);
  if (!has_column) return std::unexpected(std::move(has_column.error()));
  if (!*has_column) return {};
  // The same column appears three times, hence the numbered format arguments; for example a body
  // holding kLegacyLinkScheme followed by an id gets kLinkScheme followed by the same id.
  return run(conn, fmt::format("UPDATE {0} SET {1} = REPLACE({1}, ?1, ?2) WHERE {1} LIKE ?3", table, column),
             kLegacyLinkScheme, kLinkScheme, fmt::format("%{}%", kLegacyLinkScheme));
}

std::expected<void, core::CoreError> normalize_legacy_json_column(sqlite::Connection& conn, std::string_view table,
                                                                  std::string_view key_column) {
  auto exists = table_exists(conn, table);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return {};

  // Every key and document is read before any update, and the select is closed at the end of this
  // block, so no update runs while the select is still stepping over the same table.
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto select = conn.prepare(fmt::format("SELECT {}, json FROM {}", key_column, table));
    if (!select) return std::unexpected(sqlite::storage(select.error()));
    for (;;) {
      auto row = select->step();
      if (!row) return std::unexpected(sqlite::storage(row.error()));
      if (!*row) break;
      auto key = select->get<std::string>(0);
      if (!key) return std::unexpected(sqlite::storage(key.error()));
      auto document = select->get<std::string>(1);
      if (!document) return std::unexpected(sqlite::storage(document.error()));
      rows.emplace_back(std::move(*key), std::move(*document));
    }
  }

  // Prepared once and reset before each row is bound.
  auto update = conn.prepare(fmt::format("UPDATE {} SET json = ?1 WHERE {} = ?2", table, key_column));
  if (!update) return std::unexpected(sqlite::storage(update.error()));
  for (const auto& [key, document] : rows) {
    auto value = json::parse(document);
    if (!value)
      return std::unexpected(core::CoreError::storage(fmt::format("{}.json: {}", table, value.error().to_string())));
    // Documents that need no change are not written back.
    if (!normalize_legacy_json(*value)) continue;
    auto text = json::try_to_text(*value);
    if (!text) return std::unexpected(core::CoreError::storage(fmt::format("{}.json: {}", table, text.error())));
    update->reset();
    if (auto bound = update->bind_all(*text, key); !bound) return std::unexpected(sqlite::storage(bound.error()));
    if (auto done = update->run(); !done) return std::unexpected(sqlite::storage(done.error()));
  }
  return {};
}

bool normalize_legacy_json(json::Value& value) {
  if (value.is_array()) {
    bool changed = false;
    // The recursive call comes first so that every element is visited; `changed || ...` would stop
    // at the first change.
    for (json::Value& element : value.as_array()) changed = normalize_legacy_json(element) || changed;
    return changed;
  }
  if (!value.is_object()) return false;

  json::Object& object = value.as_object();
  // Repeats are collapsed first so that at most one conversation_id exists, which is what lets the
  // loop stop after the first one.
  collapse_repeated_keys(object);
  bool changed = false;
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object[i].key != "conversation_id") continue;
    json::Value moved = std::move(object[i].value);
    // The member is removed by moving the last member into its slot. For example,
    // {conversation_id:"c", a:1, thread_id:"t"} becomes [thread_id:"t", a:1], and then thread_id
    // takes "c".
    if (i + 1 != object.size()) object[i] = std::move(object.back());
    object.pop_back();
    if (json::Member* thread = find_member(object, "thread_id")) {
      thread->value = std::move(moved);
    } else {
      object.push_back({"thread_id", std::move(moved)});
    }
    changed = true;
    break;
  }
  // Only a kind whose value is the plain string "room" is changed; other kinds and non-string
  // values are left alone.
  if (json::Member* kind = find_member(object, "kind");
      kind != nullptr && kind->value.is_string() && kind->value.as_string() == "room") {
    kind->value = json::Value("team");
    changed = true;
  }
  // Recurses into every remaining member, so nested objects and arrays are normalized too.
  for (json::Member& m : object) changed = normalize_legacy_json(m.value) || changed;
  return changed;
}

std::expected<void, core::CoreError> run_migration_steps(sqlite::Connection& conn, std::int64_t from_version,
                                                         std::int64_t to_version) {
  // A target beyond the steps table is rejected before anything runs.
  if (to_version > kSchemaVersion) {
    return std::unexpected(core::CoreError::storage(fmt::format("no migration step {}", to_version)));
  }
  // A negative from_version starts at step 1; a version at or above the target runs nothing. For
  // example, from 11 to 13 runs steps 12 and 13.
  for (std::int64_t step = from_version < 0 ? 1 : from_version + 1; step <= to_version; ++step) {
    if (auto done = run_step(conn, step); !done) return done;
  }
  return {};
}

std::expected<void, core::CoreError> add_read_indexes(sqlite::Connection& conn) {
  // The missing indexes are collected first, so a file that already has both opens no transaction.
  std::vector<const ReadIndex*> missing;
  for (const ReadIndex& index : kReadIndexes) {
    // A pragma, so that opening a file that has them runs no other statement.
    auto stmt = conn.prepare(fmt::format("PRAGMA index_info({})", index.name));
    if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite::storage(row.error()));
    // index_info returns no rows for an index that does not exist.
    if (!*row) missing.push_back(&index);
  }
  if (missing.empty()) return {};
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(sqlite::storage(tx.error()));
  for (const ReadIndex* index : missing) {
    if (auto made = exec(conn, index->create); !made) return made;
  }
  return sqlite::or_storage(tx->commit());
}

std::expected<void, core::CoreError> migrate(sqlite::Connection& conn) {
  auto version = read_schema_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto supported = check_schema_version(*version); !supported) return supported;
  if (auto done = run_migration_steps(conn, *version, kSchemaVersion); !done) return done;
  // The read indexes are added after all steps because they are built on the threads table and its
  // columns as the steps leave them.
  return add_read_indexes(conn);
}

}  // namespace jov::store
