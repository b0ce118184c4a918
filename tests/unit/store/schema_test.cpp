#include "store/schema.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/shape.h"
#include "store/sqlite_store.h"
#include "store_testing.h"

namespace jov::store {
namespace {

using testing::describe_schema;
using testing::exec;
using testing::Rows;
using testing::ScratchDir;
using testing::value;

// Version 13 as the file format defines it, with the read indexes that
// opening adds: per table its columns in physical order, then its indexes.
const Rows kVersion13 = {
    {"agents", "id TEXT NOT NULL PK1", "name TEXT NOT NULL", "kind TEXT NOT NULL", "config_json TEXT NOT NULL",
     "pinned INTEGER NOT NULL DEFAULT 0", "archived_at_ms INTEGER", "agents_by_visibility(archived_at_ms)", "pk(id)"},
    {"attachments", "id TEXT NOT NULL PK1", "thread_id TEXT NOT NULL", "message_id TEXT", "filename TEXT NOT NULL",
     "mime TEXT NOT NULL", "size_bytes INTEGER NOT NULL", "storage_path TEXT NOT NULL",
     "created_at_ms INTEGER NOT NULL", "attachments_by_message(message_id)",
     "attachments_by_thread(thread_id, created_at_ms)", "pk(id)"},
    {"delegation_events", "seq INTEGER PK1", "delegation_id TEXT NOT NULL", "kind TEXT NOT NULL",
     "at_ms INTEGER NOT NULL", "detail TEXT", "delegation_events_by_delegation(delegation_id, seq)"},
    {"delegations", "id TEXT NOT NULL PK1", "root_id TEXT NOT NULL", "parent_id TEXT", "depth INTEGER NOT NULL",
     "status TEXT NOT NULL", "json TEXT NOT NULL", "created_at_ms INTEGER NOT NULL", "updated_at_ms INTEGER NOT NULL",
     "delegations_by_root(root_id, created_at_ms)", "pk(id)"},
    {"delivery_cursors", "thread_id TEXT NOT NULL PK1", "agent_id TEXT NOT NULL PK2", "cursor INTEGER NOT NULL",
     "pk(thread_id, agent_id)"},
    {"message_attribution", "message_id TEXT NOT NULL PK1", "thread_id TEXT NOT NULL", "json TEXT NOT NULL",
     "message_attribution_by_thread(thread_id)", "pk(message_id)"},
    {"messages", "seq INTEGER PK1", "id TEXT NOT NULL", "thread_id TEXT NOT NULL", "turn_id TEXT",
     "author_json TEXT NOT NULL", "body TEXT NOT NULL", "created_at_ms INTEGER NOT NULL", "reply_to_id TEXT",
     "messages_by_reply(reply_to_id)", "messages_by_thread(thread_id, seq)", "unique(id)"},
    {"permissions", "id TEXT NOT NULL PK1", "turn_id TEXT NOT NULL", "thread_id TEXT NOT NULL", "title TEXT NOT NULL",
     "status TEXT NOT NULL", "permissions_by_status(status)", "pk(id)"},
    {"providers", "id TEXT NOT NULL PK1", "kind TEXT NOT NULL", "label TEXT NOT NULL", "config_json TEXT NOT NULL",
     "models_json TEXT NOT NULL", "models_source TEXT NOT NULL", "models_refreshed_at_ms INTEGER NOT NULL DEFAULT 0",
     "models_error TEXT", "is_default INTEGER NOT NULL DEFAULT 0", "created_at_ms INTEGER NOT NULL DEFAULT 0",
     "updated_at_ms INTEGER NOT NULL DEFAULT 0", "pk(id)"},
    {"team_batches", "thread_id TEXT NOT NULL PK1", "json TEXT NOT NULL", "updated_at_ms INTEGER NOT NULL",
     "pk(thread_id)"},
    {"team_members", "thread_id TEXT NOT NULL PK1", "agent_id TEXT NOT NULL PK2", "position INTEGER NOT NULL",
     "pk(thread_id, agent_id)"},
    {"thread_folder_members", "folder_id TEXT NOT NULL PK1", "thread_id TEXT NOT NULL PK2",
     "folder_members_by_thread(thread_id)", "pk(folder_id, thread_id)"},
    {"thread_folders", "id TEXT NOT NULL PK1", "name TEXT NOT NULL", "position INTEGER NOT NULL DEFAULT 0",
     "created_at_ms INTEGER NOT NULL DEFAULT 0", "agent_id TEXT NOT NULL DEFAULT ''", "emoji TEXT",
     "folders_by_agent(agent_id, position)", "pk(id)"},
    {"thread_viewer_state", "user_id TEXT NOT NULL PK1", "thread_id TEXT NOT NULL PK2", "last_read_message_id TEXT",
     "marked_unread INTEGER NOT NULL DEFAULT 0", "snoozed_until INTEGER", "pk(user_id, thread_id)",
     "viewer_state_by_thread(thread_id)"},
    {"threads", "id TEXT NOT NULL PK1", "title TEXT NOT NULL", "kind TEXT NOT NULL", "direct_agent TEXT",
     "created_at_ms INTEGER NOT NULL", "description TEXT", "pinned INTEGER NOT NULL DEFAULT 0",
     "archived_at_ms INTEGER", "folder_id TEXT", "link_url TEXT", "pinned_message_id TEXT", "pk(id)",
     "threads_by_direct_agent(direct_agent, created_at_ms)", "threads_by_folder(folder_id)",
     "threads_by_kind(kind, created_at_ms)"},
    {"turn_thoughts", "turn_id TEXT NOT NULL PK1", "thread_id TEXT NOT NULL", "agent_id TEXT NOT NULL",
     "section INTEGER NOT NULL PK2", "body TEXT NOT NULL", "updated_at_ms INTEGER NOT NULL", "pk(turn_id, section)",
     "turn_thoughts_by_agent(agent_id)", "turn_thoughts_by_thread(thread_id)"},
    {"turns", "id TEXT NOT NULL PK1", "thread_id TEXT NOT NULL", "agent_id TEXT NOT NULL", "state TEXT NOT NULL",
     "started_at_ms INTEGER NOT NULL", "ended_at_ms INTEGER", "pk(id)", "turns_by_state(state)"},
};

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, which is
// why the refusal test asserts its captured bytes are not empty.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps only the permission bits, so a regular file created as 0100600 compares as 0600. If stat
// fails, the failure is recorded against the path and the zeroed struct gives 0, which also fails
// the caller's comparison.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Reads from a store through its lock.
template <class T>
std::expected<T, core::CoreError> query(SqliteStore& store, const char* sql) {
  return store.with_conn([&](sqlite::Connection& conn) -> std::expected<T, core::CoreError> {
    auto stmt = conn.prepare(sql);
    if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(sqlite::storage(row.error()));
    return sqlite::or_storage(stmt->get<T>(0));
  });
}

TEST(SqliteStoreOpen, ANewFileIsCreatedOwnerOnlyAtVersion13) {
  ScratchDir dir;
  const std::string path = dir.file("jov.sqlite");
  // Clearing the mask means the 0600 checked below comes from the store and not from the process's
  // mask. The old mask is put back right after opening so later tests see the usual one.
  mode_t saved = ::umask(0);  // the engine alone would create the file 0644
  auto store = SqliteStore::open(path);
  ::umask(saved);
  ASSERT_TRUE(store) << store.error().to_string();

  EXPECT_EQ(file_mode(path), 0600u);
  // The write-ahead log beside the database must be owner-only as well.
  EXPECT_EQ(file_mode(path + "-wal"), 0600u);
  EXPECT_EQ(*query<std::int64_t>(**store, "PRAGMA user_version"), 13);
  EXPECT_EQ(*query<std::string>(**store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*query<std::int64_t>(**store, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*query<std::int64_t>(**store, "PRAGMA synchronous"), 1);  // NORMAL
  auto schema = (*store)->with_conn(
      [](sqlite::Connection& conn) -> std::expected<Rows, core::CoreError> { return describe_schema(conn); });
  ASSERT_TRUE(schema);
  // Compared whole, so any extra, missing or reordered column or index in a fresh file fails here.
  EXPECT_EQ(*schema, kVersion13);
}

TEST(SqliteStoreOpen, ReopeningACurrentFileRunsNoMigrationStatement) {
  ScratchDir dir;
  const std::string path = dir.file("jov.sqlite");
  // The first open creates and migrates the file. The returned store is a temporary and closes at
  // once, leaving a current version-13 file.
  ASSERT_TRUE(SqliteStore::open(path));

  auto conn = sqlite::Connection::open(path);
  ASSERT_TRUE(conn);
  std::vector<std::string> statements;
  // The trace is installed before the connection goes to from_connection, so every statement the
  // store runs while opening is recorded. SQLITE_TRACE_STMT passes the statement as the callback's
  // third argument, and sqlite3_sql gives back its text.
  sqlite3_trace_v2(
      conn->raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* context, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &statements);
  auto store = SqliteStore::from_connection(std::move(*conn));
  ASSERT_TRUE(store) << store.error().to_string();
  for (const std::string& sql : statements) EXPECT_TRUE(sql.starts_with("PRAGMA ")) << sql;
  // Without this check, the loop above would pass vacuously if the trace never fired.
  EXPECT_FALSE(statements.empty());
}

// A version-13 file that an earlier build wrote without the read indexes
// gets them on opening, with its version and rows kept, and the narrow reads
// find its threads through them.
TEST(SqliteStoreOpen, AVersion13FileWithoutTheReadIndexesGetsThem) {
  ScratchDir dir;
  const std::string path = dir.file("jov.sqlite");
  ASSERT_TRUE(SqliteStore::open(path));
  {
    auto conn = sqlite::Connection::open(path);
    ASSERT_TRUE(conn);
    // Dropping two read indexes leaves the file at user_version 13 but short of the schema
    // kVersion13 describes.
    exec(*conn, "DROP INDEX threads_by_kind; DROP INDEX threads_by_direct_agent");
    // Kind values are written as quoted JSON text, the encoding the ColumnEncoding test pins, so
    // the loaders can decode these rows.
    exec(*conn,
         "INSERT INTO threads (id, title, kind, direct_agent, created_at_ms) VALUES "
         "('t-team', 'Crew', '\"team\"', NULL, 2), ('t-direct', 'Chat', '\"direct\"', 'a1', 1)");
  }

  // Opening again must add the missing indexes without changing user_version or losing the two
  // rows.
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store) << store.error().to_string();
  auto schema = (*store)->with_conn(
      [](sqlite::Connection& conn) -> std::expected<Rows, core::CoreError> { return describe_schema(conn); });
  ASSERT_TRUE(schema);
  EXPECT_EQ(*schema, kVersion13);
  EXPECT_EQ(*query<std::int64_t>(**store, "PRAGMA user_version"), 13);
  // Only t-team has kind team, and only t-direct is direct with agent a1, so each narrow read must
  // return exactly one thread.
  auto teams = (*store)->load_team_threads();
  ASSERT_TRUE(teams);
  ASSERT_EQ(teams->size(), 1u);
  EXPECT_EQ(teams->front().id, core::ThreadId("t-team"));
  auto direct = (*store)->load_direct_threads(core::AgentId("a1"));
  ASSERT_TRUE(direct);
  ASSERT_EQ(direct->size(), 1u);
  EXPECT_EQ(direct->front().id, core::ThreadId("t-direct"));
}

TEST(SqliteStoreOpen, ANewerFileIsRefusedAndLeftAsItWas) {
  ScratchDir dir;
  const std::string path = dir.file("jov.sqlite");
  {
    auto conn = sqlite::Connection::open(path);
    ASSERT_TRUE(conn);
    // Leaves the file in the engine's default journal mode, with user_version 14 and a single
    // table the store does not define.
    exec(*conn, "CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('kept'); PRAGMA user_version = 14");
  }
  // Capturing the bytes before opening lets the test prove the refused open wrote nothing at all.
  const std::string before = file_bytes(path);
  ASSERT_FALSE(before.empty());

  auto store = SqliteStore::open(path);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), core::CoreError::storage("database schema version 14 is newer than supported version 13"));
  EXPECT_TRUE(file_bytes(path) == before);  // not even switched to write-ahead logging
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));

  auto conn = sqlite::Connection::open(path);
  ASSERT_TRUE(conn);
  EXPECT_EQ(value(*conn, "SELECT x FROM future"), "kept");
  // One entry in sqlite_master means the store created none of its own tables.
  EXPECT_EQ(value(*conn, "SELECT COUNT(*) FROM sqlite_master"), "1");
}

TEST(SqliteStoreOpen, BadPathsAreStorageErrors) {
  ScratchDir dir;
  // The view keeps all 11 bytes, NUL included. Counting j, o and v as 0 to 2 puts the NUL at
  // position 3, which the message reports.
  auto nul = SqliteStore::open(std::string_view("jov\0.sqlite", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), core::CoreError::Kind::storage);
  EXPECT_EQ(nul.error().to_string(), "storage error: database path contains a NUL byte at position 3");

  // Only the kind is checked for this path, not the message text.
  auto directory = SqliteStore::open(dir.file(""));
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), core::CoreError::Kind::storage);

  const std::string garbage = dir.file("garbage.sqlite");
  // A plain-text file must fail at open, and the error carries the engine's own message as a
  // storage error.
  std::ofstream(garbage) << "this is not a database, but it is long enough to have a header of sorts......";
  auto not_db = SqliteStore::open(garbage);
  ASSERT_FALSE(not_db);
  EXPECT_EQ(not_db.error(), core::CoreError::storage("file is not a database"));
}

TEST(SqliteStoreLock, AnAbortedOperationPoisonsEveryLaterCall) {
  ScratchDir dir;
  const std::string path = dir.file("jov.sqlite");
  auto store = SqliteStore::open(path);
  ASSERT_TRUE(store);

  // The closure begins a transaction, inserts an agent, then throws while the transaction is still
  // open, so the exception leaves with_conn mid-write.
  auto aborted = (*store)->with_conn([](sqlite::Connection& conn) -> std::expected<void, core::CoreError> {
    auto tx = sqlite::Transaction::begin(conn);
    if (!tx) return std::unexpected(sqlite::storage(tx.error()));
    if (auto done =
            conn.execute("INSERT INTO agents (id, name, kind, config_json) VALUES ('a', 'A', '\"fake\"', '{}')");
        !done) {
      return std::unexpected(sqlite::storage(done.error()));
    }
    throw std::runtime_error("broken invariant");
  });
  // The exception does not escape with_conn. It comes back as a storage error and marks the store
  // poisoned.
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind(), core::CoreError::Kind::storage);
  EXPECT_TRUE((*store)->poisoned());

  bool ran = false;
  // A poisoned store refuses every later call without running its closure, so ran stays false.
  auto read = (*store)->with_conn([&](sqlite::Connection&) -> std::expected<int, core::CoreError> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "storage error: sqlite connection mutex poisoned");

  // The half-done write was rolled back as the exception left the operation.
  auto other = sqlite::Connection::open(path);
  ASSERT_TRUE(other);
  // Counting through a separate connection shows the insert never committed.
  EXPECT_EQ(value(*other, "SELECT COUNT(*) FROM agents"), "0");
}

// A two-value enumeration used only by the encoding test. kShadeNames gives each enumerator its
// text by index, light at 0 and dark at 1, and the two overloads below let encode and decode
// handle Shade.
enum class Shade { light, dark };
constexpr std::array<std::string_view, 2> kShadeNames{"light", "dark"};
bool read_json(json::Reader& r, json::Value& v, Shade& out) { return json::read_enum(r, v, out, kShadeNames); }
void write_json(json::Writer& w, Shade s) { json::write_enum(w, s, kShadeNames); }

TEST(ColumnEncoding, EnumerationsAreStoredAsQuotedJsonText) {
  EXPECT_EQ(*encode(Shade::dark), "\"dark\"");
  EXPECT_EQ(*decode<Shade>("\"dark\""), Shade::dark);
  // Unquoted text is not a JSON string, so decoding fails. The second argument is the column label
  // that begins the error detail, followed by a colon and a space.
  auto bare = decode<Shade>("dark", "threads.kind");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind(), core::CoreError::Kind::storage);
  EXPECT_TRUE(bare.error().detail().starts_with("threads.kind: ")) << bare.error().detail();
  // A quoted but unknown name fails too, and the detail must mention the offending text.
  auto unknown = decode<Shade>("\"dim\"");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().detail().find("dim"), std::string::npos) << unknown.error().detail();
}

}  // namespace
}  // namespace jov::store
