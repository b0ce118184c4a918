/*
 * Checks the schema migration ladder and the rewrite of legacy JSON documents. A database at each
 * older version is built by running the ladder's own first steps. It is filled with rows that use
 * that version's table names and encodings, then migrated and compared both with a freshly
 * migrated database and with the rewritten rows expected. Further tests cover refusing a newer
 * database, stopping at a failing step while keeping the earlier steps, rolling back a whole step
 * when one of its documents cannot be parsed, and running any single step twice.
 */
#include "store/migrate.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "store_testing.h"

namespace jov::store {
namespace {

using testing::describe_schema;
using testing::exec;
using testing::memory_db;
using testing::Rows;
using testing::rows;
using testing::value;

TEST(LegacyJson, KeysAndKindsAreRewrittenAtEveryDepth) {
  // Each input is parsed, rewritten in place and printed again; changed is what
  // normalize_legacy_json must return for it.
  struct Case {
    const char* input;
    const char* output;  // compact form after the rewrite
    bool changed;
  };
  // Only the exact string "room" as the value of a "kind" key is rewritten. "Room", "room" under
  // another key and a bare "room" are left alone. A kind whose value is an object keeps it, though
  // kinds inside it are still rewritten. A null output means the text is not compared.
  const Case cases[] = {
      // The removed key's place goes to the last member; thread_id comes last.
      {R"({"conversation_id":"t1","kind":"room"})", R"({"kind":"team","thread_id":"t1"})", true},
      {R"({"a":1,"conversation_id":"c","b":2,"z":3})", R"({"a":1,"z":3,"b":2,"thread_id":"c"})", true},
      // An existing thread_id takes the value in its own place.
      {R"({"thread_id":"old","conversation_id":"new","x":1})", R"({"thread_id":"new","x":1})", true},
      {R"([{"origin":{"conversation_id":"t"}},{"kind":"room"},7])",
       R"([{"origin":{"thread_id":"t"}},{"kind":"team"},7])", true},
      {R"({"conversation_id":{"kind":"room"}})", R"({"thread_id":{"kind":"team"}})", true},
      {R"({"kind":{"kind":"room"}})", R"({"kind":{"kind":"team"}})", true},
      {R"({"kind":"direct","thread_id":"t","note":"room"})", nullptr, false},
      {R"({"type":"room","kind":"Room"})", nullptr, false},
      {R"("room")", nullptr, false},
      // Repeated keys count once, in the first place with the last value.
      {R"({"kind":"room","kind":"direct"})", nullptr, false},
      {R"({"conversation_id":"a","x":0,"conversation_id":"b"})", R"({"x":0,"thread_id":"b"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The parse must succeed before the rewrite is tried, since the rewrite works on the parsed
    // value.
    auto value = json::parse(c.input);
    ASSERT_TRUE(value);
    EXPECT_EQ(normalize_legacy_json(*value), c.changed);
    if (c.output != nullptr) {
      // Compared as compact text, so member order is checked exactly. In the second case z takes
      // conversation_id's slot and thread_id is appended after b.
      EXPECT_EQ(json::to_text(*value), c.output);
    }
  }
}

// The table and column names a database at `version` uses.
struct Names {
  // Each name switches at the version that renamed it: threads, their id column, viewer state and
  // folders at 9; members and batches at 10. For example, Names(9) gives threads and thread_id but
  // still participants and room_batches.
  explicit Names(std::int64_t version)
      : threads(version < 9 ? "conversations" : "threads"),
        thread_id(version < 9 ? "conversation_id" : "thread_id"),
        members(version < 10 ? "participants" : "team_members"),
        batches(version < 10 ? "room_batches" : "team_batches"),
        viewer(version < 9 ? "conversation_viewer_state" : "thread_viewer_state"),
        folders(version < 9 ? "conversation_folders" : "thread_folders"),
        folder_members(version < 9 ? "conversation_folder_members" : "thread_folder_members") {}
  std::string threads, thread_id, members, batches, viewer, folders, folder_members;
};

// A database at `version`, built by the ladder's own first steps, as the
// program of that version left it.
sqlite::Connection database_at(std::int64_t version) {
  sqlite::Connection conn = memory_db();
  // Runs steps 1 through version on an empty in-memory database; for version 0 no step runs.
  auto built = run_migration_steps(conn, 0, version);
  EXPECT_TRUE(built) << built.error().to_string();
  // Steps 1 and 2 record no user_version, so it is set by hand for versions below 3; the main test
  // asserts it before migrating.
  if (version < 3) exec(conn, fmt::format("PRAGMA user_version = {}", version));
  return conn;
}

// Rows of every table that exists at `version`, written with that version's
// names and encodings (the team kind "room" until version 10, documents
// with conversation_id until version 10, old link scheme and attachment
// prefix until version 12).
void fill_legacy_rows(sqlite::Connection& conn, std::int64_t version) {
  // A version 0 database has no tables, so nothing is written.
  if (version < 1) return;
  const Names n(version);
  // Kinds are stored as JSON text, hence the quotes. The team kind stays "room" through version
  // 10.
  const char* team_kind = version <= 10 ? R"("room")" : R"("team")";
  exec(conn, R"(INSERT INTO agents (id, name, kind, config_json) VALUES ('a1', 'Ada', '"codex"', '{"kind":"codex"}'))");
  // t-team's title carries an old-scheme link that the ladder is expected to rewrite; t-direct is
  // the direct thread bound to agent a1.
  exec(conn, fmt::format("INSERT INTO {} (id, title, kind, direct_agent, created_at_ms) VALUES "
                         "('t-team', 'Plan vesk://thread/t-direct', '{}', NULL, 10), "
                         "('t-direct', 'Chat', '\"direct\"', 'a1', 11)",
                         n.threads, team_kind));
  exec(conn, fmt::format("INSERT INTO {} ({}, agent_id, position) VALUES ('t-team', 'a1', 0)", n.members, n.thread_id));
  // The doubled braces are fmt escapes for a literal JSON object. The body holds two old-scheme
  // links.
  exec(conn, fmt::format("INSERT INTO messages (id, {}, turn_id, author_json, body, created_at_ms) VALUES "
                         "('m1', 't-team', 'u1', '{{\"type\":\"user\"}}', "
                         "'see vesk://thread/t-direct and vesk://thread/t-team', 12)",
                         n.thread_id));
  exec(conn, fmt::format("INSERT INTO turns (id, {}, agent_id, state, started_at_ms) VALUES "
                         "('u1', 't-team', 'a1', '\"completed\"', 13)",
                         n.thread_id));
  exec(conn, fmt::format("INSERT INTO permissions (id, turn_id, {}, title, status) VALUES "
                         "('p1', 'u1', 't-team', 'Run ls', '\"pending\"')",
                         n.thread_id));
  // Each later block writes rows for what the next version introduced and returns once the start
  // version lacks it.
  if (version < 2) return;

  // From version 11 on, documents are written already in the rewritten form: conversation_id gone,
  // thread_id last, kind "team". Old-scheme links inside them are written at every version.
  const bool legacy_documents = version <= 10;
  const char* attribution =
      legacy_documents
          ? R"({"message_id":"m1","conversation_id":"t-team","origin":{"kind":"person","reference":"vesk://thread/t-team"}})"
          : R"({"message_id":"m1","origin":{"kind":"person","reference":"vesk://thread/t-team"},"thread_id":"t-team"})";
  const char* batch = legacy_documents ? R"({"conversation_id":"t-team","kind":"room","queued":["a1"]})"
                                       : R"({"queued":["a1"],"kind":"team","thread_id":"t-team"})";
  const char* delegation =
      legacy_documents
          ? R"({"id":"d1","destination":{"kind":"room","conversation_id":"t-team"},"brief":"see vesk://thread/t-direct"})"
          : R"({"id":"d1","destination":{"kind":"team","thread_id":"t-team"},"brief":"see vesk://thread/t-direct"})";
  exec(conn, fmt::format("INSERT INTO message_attribution (message_id, {}, json) VALUES ('m1', 't-team', '{}')",
                         n.thread_id, attribution));
  exec(conn, fmt::format("INSERT INTO {} ({}, json, updated_at_ms) VALUES ('t-team', '{}', 14)", n.batches, n.thread_id,
                         batch));
  exec(conn,
       fmt::format("INSERT INTO delivery_cursors ({}, agent_id, cursor) VALUES ('t-team', 'a1', 3)", n.thread_id));
  // Positional insert: the eight values must follow the delegations table's column order.
  exec(conn,
       fmt::format("INSERT INTO delegations VALUES ('d1', 'd1', NULL, 0, '\"running\"', '{}', 15, 16)", delegation));
  exec(conn, "INSERT INTO delegation_events (delegation_id, kind, at_ms, detail) VALUES ('d1', 'created', 15, NULL)");
  if (version < 3) return;

  // description and pinned exist from version 3.
  exec(conn, fmt::format("UPDATE {} SET description = 'from vesk://thread/t-direct', pinned = 1 WHERE id = 't-team'",
                         n.threads));
  exec(conn, fmt::format("INSERT INTO {} (user_id, {}, last_read_message_id, marked_unread) VALUES ('u', 't-team', "
                         "'m1', 1)",
                         n.viewer, n.thread_id));
  exec(conn, fmt::format("INSERT INTO {} (id, name, position, created_at_ms) VALUES ('f1', 'Work', 2, 17)", n.folders));
  exec(conn, fmt::format("INSERT INTO {} (folder_id, {}) VALUES ('f1', 't-team')", n.folder_members, n.thread_id));
  if (version < 4) return;

  exec(conn, fmt::format("UPDATE {} SET agent_id = 'a1', emoji = 'x' WHERE id = 'f1'", n.folders));
  // t-direct gets the folder_id column's value; t-team's folder membership above stays only in the
  // membership table.
  exec(conn, fmt::format("UPDATE {} SET folder_id = 'f1', link_url = 'https://example.com' WHERE id = 't-direct'",
                         n.threads));
  if (version < 5) return;

  exec(conn, "UPDATE agents SET pinned = 1, archived_at_ms = 18");
  if (version < 6) return;

  exec(conn, "UPDATE messages SET reply_to_id = 'm0'");
  exec(conn, fmt::format("UPDATE {} SET pinned_message_id = 'm1' WHERE id = 't-team'", n.threads));
  if (version < 7) return;

  // x1's path starts with the old attachment prefix and repeats it; x2's path holds it only
  // mid-path. The expected result rewrites both places in x1 and leaves x2 as it was.
  exec(conn, fmt::format("INSERT INTO attachments (id, {}, message_id, filename, mime, size_bytes, storage_path, "
                         "created_at_ms) VALUES "
                         "('x1', 't-team', 'm1', 'a.txt', 'text/plain', 5, '.vesk/attachments/t-team/.vesk/x1', 19), "
                         "('x2', 't-team', NULL, 'b.txt', 'text/plain', 6, 'uploads/.vesk/x2', 20)",
                         n.thread_id));
  if (version < 8) return;

  exec(conn, R"(INSERT INTO providers (id, kind, label, config_json, models_json, models_source)
                VALUES ('pr1', '"openai"', 'OpenAI', '{}', '[]', '"seed"'))");
  // No rows are added for versions 9 to 11.
  if (version < 12) return;

  // Positional insert into the table present from version 12, with section 0.
  exec(conn, "INSERT INTO turn_thoughts VALUES ('u1', 't-team', 'a1', 0, 'thinking', 21)");
}

TEST(MigrationLadder, EveryOlderVersionReachesTheCurrentSchemaWithItsRowsRewritten) {
  // A database migrated from empty gives the reference schema that every older database must match
  // after migrating.
  sqlite::Connection fresh = memory_db();
  ASSERT_TRUE(migrate(fresh));
  const Rows current_schema = describe_schema(fresh);

  // Versions 0 through kSchemaVersion - 1, each migrated in its own new in-memory database.
  for (std::int64_t version = 0; version < kSchemaVersion; ++version) {
    SCOPED_TRACE(fmt::format("from version {}", version));
    sqlite::Connection conn = database_at(version);
    ASSERT_EQ(value(conn, "PRAGMA user_version"), std::to_string(version));
    fill_legacy_rows(conn, version);

    auto migrated = migrate(conn);
    ASSERT_TRUE(migrated) << migrated.error().to_string();
    // Every start version ends at 13.
    EXPECT_EQ(value(conn, "PRAGMA user_version"), "13");
    EXPECT_EQ(describe_schema(conn), current_schema);
    // A version 0 start had no rows, so only its schema is compared.
    if (version < 1) continue;

    // Columns that did not exist at the start version read as their defaults. For example, from
    // version 4 pinned is 0 and archived_at_ms is NULL.
    EXPECT_EQ(rows(conn, "SELECT id, pinned, archived_at_ms FROM agents"),
              (Rows{{"a1", version >= 5 ? "1" : "0", version >= 5 ? "18" : "NULL"}}));
    // Rows read in creation order, t-team (10) then t-direct (11). Links in the title and
    // description use the jov scheme, and the team kind reads "team" from every start.
    EXPECT_EQ(rows(conn,
                   "SELECT id, title, kind, direct_agent, description, pinned, folder_id, link_url, "
                   "pinned_message_id FROM threads ORDER BY created_at_ms"),
              (Rows{{"t-team", "Plan jov://thread/t-direct", R"("team")", "NULL",
                     version >= 3 ? "from jov://thread/t-direct" : "NULL", version >= 3 ? "1" : "0", "NULL", "NULL",
                     version >= 6 ? "m1" : "NULL"},
                    {"t-direct", "Chat", R"("direct")", "a1", "NULL", "0", version >= 4 ? "f1" : "NULL",
                     version >= 4 ? "https://example.com" : "NULL", "NULL"}}));
    EXPECT_EQ(rows(conn, "SELECT thread_id, agent_id, position FROM team_members"), (Rows{{"t-team", "a1", "0"}}));
    // seq is 1 for the only message, whatever the start version.
    EXPECT_EQ(rows(conn, "SELECT seq, id, thread_id, body, reply_to_id FROM messages"),
              (Rows{{"1", "m1", "t-team", "see jov://thread/t-direct and jov://thread/t-team",
                     version >= 6 ? "m0" : "NULL"}}));
    EXPECT_EQ(rows(conn, "SELECT id, thread_id, state FROM turns"), (Rows{{"u1", "t-team", R"("completed")"}}));
    EXPECT_EQ(rows(conn, "SELECT id, thread_id, status FROM permissions"), (Rows{{"p1", "t-team", R"("pending")"}}));
    if (version < 2) continue;

    // Legacy documents end in the same compact form that a version 11 database already held.
    EXPECT_EQ(
        rows(conn, "SELECT message_id, thread_id, json FROM message_attribution"),
        (Rows{
            {"m1", "t-team",
             R"({"message_id":"m1","origin":{"kind":"person","reference":"jov://thread/t-team"},"thread_id":"t-team"})"}}));
    EXPECT_EQ(rows(conn, "SELECT thread_id, json, updated_at_ms FROM team_batches"),
              (Rows{{"t-team", R"({"queued":["a1"],"kind":"team","thread_id":"t-team"})", "14"}}));
    EXPECT_EQ(rows(conn, "SELECT thread_id, agent_id, cursor FROM delivery_cursors"), (Rows{{"t-team", "a1", "3"}}));
    EXPECT_EQ(
        rows(conn, "SELECT id, status, json FROM delegations"),
        (Rows{
            {"d1", R"("running")",
             R"({"id":"d1","destination":{"kind":"team","thread_id":"t-team"},"brief":"see jov://thread/t-direct"})"}}));
    EXPECT_EQ(rows(conn, "SELECT seq, delegation_id, kind FROM delegation_events"), (Rows{{"1", "d1", "created"}}));
    if (version < 3) continue;

    EXPECT_EQ(rows(conn,
                   "SELECT user_id, thread_id, last_read_message_id, marked_unread, snoozed_until "
                   "FROM thread_viewer_state"),
              (Rows{{"u", "t-team", "m1", "1", "NULL"}}));
    // When the start version is below 4, agent_id reads as empty text but emoji as NULL.
    EXPECT_EQ(rows(conn, "SELECT id, name, position, created_at_ms, agent_id, emoji FROM thread_folders"),
              (Rows{{"f1", "Work", "2", "17", version >= 4 ? "a1" : "", version >= 4 ? "x" : "NULL"}}));
    // Memberships stay in their table; they are not copied into threads.folder_id.
    EXPECT_EQ(rows(conn, "SELECT folder_id, thread_id FROM thread_folder_members"), (Rows{{"f1", "t-team"}}));
    if (version < 7) continue;

    EXPECT_EQ(rows(conn, "SELECT id, thread_id, storage_path FROM attachments ORDER BY id"),
              (Rows{{"x1", "t-team", ".jov/attachments/t-team/.jov/x1"}, {"x2", "t-team", "uploads/.vesk/x2"}}));
    if (version < 8) continue;

    // The columns the insert left out read 0.
    EXPECT_EQ(rows(conn, "SELECT id, models_refreshed_at_ms, is_default, created_at_ms FROM providers"),
              (Rows{{"pr1", "0", "0", "0"}}));
    if (version < 12) continue;

    EXPECT_EQ(rows(conn, "SELECT turn_id, section, body FROM turn_thoughts"), (Rows{{"u1", "0", "thinking"}}));
  }
}

TEST(MigrationLadder, ANewerDatabaseIsRefusedBeforeAnyStep) {
  sqlite::Connection conn = memory_db();
  // One above the supported version 13.
  exec(conn, "PRAGMA user_version = 14");
  auto refused = migrate(conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "storage error: database schema version 14 is newer than supported version 13");
  // Refusal comes before any step: no schema object is created and the version stays 14.
  EXPECT_EQ(value(conn, "SELECT COUNT(*) FROM sqlite_master"), "0");
  EXPECT_EQ(value(conn, "PRAGMA user_version"), "14");
}

TEST(MigrationLadder, AFailedStepKeepsTheStepsBeforeItAndResumesThere) {
  // Starting at 5 lets steps 6 and 7 succeed before step 8 fails.
  sqlite::Connection conn = database_at(5);
  // An index holding the name of step 8's new table makes that step fail.
  exec(conn, "CREATE INDEX providers ON agents (name)");
  auto failed = migrate(conn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "storage error: there is already an index named providers");
  // Steps 6 and 7 each recorded their version, step 8's work was undone, and no transaction is
  // left open.
  EXPECT_EQ(value(conn, "PRAGMA user_version"), "7");
  EXPECT_EQ(value(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'attachments'"), "1");
  EXPECT_FALSE(conn.in_transaction());

  // With the clashing index gone, migrate resumes from 7 and finishes.
  exec(conn, "DROP INDEX providers");
  ASSERT_TRUE(migrate(conn));
  EXPECT_EQ(value(conn, "PRAGMA user_version"), "13");
}

TEST(MigrationLadder, AnUnreadableDocumentStopsTheStepAndLeavesItUndone) {
  sqlite::Connection conn = database_at(10);
  fill_legacy_rows(conn, 10);
  // A truncated document in a second row makes step 11's rewrite fail while parsing.
  exec(conn, "INSERT INTO message_attribution VALUES ('m2', 't-team', '{\"conversation_id\":')");

  auto failed = migrate(conn);
  ASSERT_FALSE(failed);
  // The error detail begins with the table and column of the unreadable document.
  EXPECT_TRUE(failed.error().detail().starts_with("message_attribution.json: ")) << failed.error().detail();
  EXPECT_EQ(value(conn, "PRAGMA user_version"), "10");
  // Step 11's own kind update was rolled back with it.
  EXPECT_EQ(value(conn, "SELECT COUNT(*) FROM threads WHERE kind = '\"room\"'"), "1");
  // The readable row m1 also kept its legacy form, so the whole step was undone, not only the bad
  // row.
  EXPECT_EQ(
      value(conn, "SELECT json FROM message_attribution WHERE message_id = 'm1'"),
      R"({"message_id":"m1","conversation_id":"t-team","origin":{"kind":"person","reference":"vesk://thread/t-team"}})");
}

TEST(MigrationLadder, WhenOldAndNewTableBothExistBothStay) {
  sqlite::Connection conn = database_at(8);
  // WHERE 0 copies the columns of conversations without any rows, creating the table that the
  // rename at step 9 would produce.
  exec(conn, "CREATE TABLE threads AS SELECT * FROM conversations WHERE 0");
  exec(conn, R"(INSERT INTO conversations (id, title, kind, created_at_ms) VALUES ('old', 'a', '"room"', 1))");
  exec(conn,
       R"(INSERT INTO threads (id, title, kind, created_at_ms) VALUES ('new', 'vesk://thread/old', '"room"', 2))");

  ASSERT_TRUE(migrate(conn));
  // The old table is left as it was; its row is neither moved nor rewritten.
  EXPECT_EQ(rows(conn, "SELECT id, kind FROM conversations"), (Rows{{"old", R"("room")"}}));
  // The row already in threads is still rewritten by the later steps, both its link and its kind.
  EXPECT_EQ(rows(conn, "SELECT id, title, kind FROM threads"), (Rows{{"new", "jov://thread/old", R"("team")"}}));
}

TEST(MigrationLadder, EveryStepIsSafeToRunAgain) {
  // As after a step whose effect was kept but whose version was not (steps 1
  // and 2 record none): running it again changes nothing.
  for (std::int64_t step = 1; step <= kSchemaVersion; ++step) {
    SCOPED_TRACE(fmt::format("step {}", step));
    // Each step starts from the database the steps before it left, holding that version's rows.
    sqlite::Connection conn = database_at(step - 1);
    fill_legacy_rows(conn, step - 1);
    // Passing step - 1 a second time repeats the step even though the database already holds its
    // effects.
    ASSERT_TRUE(run_migration_steps(conn, step - 1, step));
    const Rows schema = describe_schema(conn);
    // Names(step) gives the threads table's name after the step: conversations for steps below 9.
    const std::string dump = fmt::format("SELECT * FROM {}", Names(step).threads);
    const Rows threads = rows(conn, dump);
    auto again = run_migration_steps(conn, step - 1, step);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(describe_schema(conn), schema);
    // Of the rows, only the threads table is compared.
    EXPECT_EQ(rows(conn, dump), threads);
  }
}

}  // namespace
}  // namespace jov::store
