// The store against the bare engine on the same file settings (write-ahead
// log, synchronous NORMAL, foreign keys on) and the same schema:
//  - append_message against one prepared INSERT of the same row, run through
//    the C API in autocommit;
//  - load_snapshot of a workspace of 10,000 messages against the bare
//    SELECTs it runs, every row stepped and every column read in place.
// Each database lives in its own scratch directory under the system's
// temporary directory and is removed at exit.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "core/store.h"
#include "store/sqlite_store.h"

namespace {

using namespace jov::core;
using jov::store::SqliteStore;

using jov::bench::check;
using jov::bench::die;
using jov::bench::ScratchDir;

// Opens the store at `path` or ends the run with the error's text. The pointer is moved out of the
// result, so the caller holds the only handle.
std::unique_ptr<SqliteStore> open_store(const std::string& path) {
  auto store = SqliteStore::open(path);
  if (!store) die(store.error().to_string());
  return std::move(*store);
}

// A database made by the store (schema and file settings), then opened
// through the C API with the store's per-connection settings.
sqlite3* open_bare(const std::string& path) {
  // Opening the store and destroying it at once leaves its schema and file settings in the file,
  // and the store is gone before the bare connection opens.
  open_store(path).reset();
  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE is not passed, so this fails unless the store has already made the file.
  // NOMUTEX fits because the connection is used from one thread.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    die("open");
  }
  // WAL mode is recorded in the database file, but foreign_keys and synchronous hold only for this
  // connection, so they are set again here.
  if (sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr,
                   nullptr, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  return db;
}

sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // Each statement is prepared once and stepped on every iteration, so the persistent hint is
  // passed. A failed prepare ends the run with the engine's message.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  return stmt;
}

// Both insert benchmarks and the workspace use this one body, so every row carries the same text.
constexpr const char* kBody = "Could you look at the failing test in the parser and tell me what changed?";

// The id is "m" and `n` padded to at least eight digits, e.g. n = 42 gives "m00000042", so each
// iteration's id is new. The timestamp grows by one millisecond per message, and every message
// goes to the same thread id.
MessageRecord sample_message(std::uint64_t n) {
  return MessageRecord{.id = MessageId(fmt::format("m{:08}", n)),
                       .thread_id = ThreadId("00000000-0000-4000-8000-000000000001"),
                       .turn_id = std::nullopt,
                       .author = Author::user(UserId("local")),
                       .body = kBody,
                       .created_at_ms = 1'700'000'000'000 + n,
                       .reply_to_id = std::nullopt,
                       .attachments = {}};
}

// Each run starts from an empty database in its own scratch directory, which goes away when the
// function returns.
void BM_AppendMessage(benchmark::State& state) {
  ScratchDir dir("vize-store-bench");
  auto store = open_store(dir.file("jov.sqlite"));
  std::uint64_t n = 0;
  for (auto _ : state) {
    // `n++` gives every iteration a fresh id, so each append writes a new row. check() ends the
    // run on any failure.
    check(store->append_message(sample_message(n++)));
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is measured because each autocommitted write waits on file I/O, and CPU time would
// leave that wait out.
BENCHMARK(BM_AppendMessage)->UseRealTime();

void BM_BarePreparedInsert(benchmark::State& state) {
  ScratchDir dir("vize-store-bench");
  sqlite3* db = open_bare(dir.file("jov.sqlite"));
  // With every id distinct, OR IGNORE never skips a row, so each step inserts exactly one.
  sqlite3_stmt* insert = prepare(db,
                                 "INSERT OR IGNORE INTO messages (id, thread_id, turn_id, author_json, body, "
                                 "created_at_ms, reply_to_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  // The author is a fixed JSON string built once, so no author encoding is timed in the bare loop.
  const std::string author = R"({"type":"user","user_id":"local"})";
  std::uint64_t n = 0;
  for (auto _ : state) {
    const MessageRecord m = sample_message(n++);
    // SQLITE_TRANSIENT makes the engine copy each text at bind time, so the bound values do not
    // depend on `m` once the step is done; that copy is part of the measured cost.
    sqlite3_bind_text(insert, 1, m.id.str().data(), static_cast<int>(m.id.str().size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, m.thread_id.str().data(), static_cast<int>(m.thread_id.str().size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_null(insert, 3);
    sqlite3_bind_text(insert, 4, author.data(), static_cast<int>(author.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, m.body.data(), static_cast<int>(m.body.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 6, static_cast<sqlite3_int64>(m.created_at_ms));
    sqlite3_bind_null(insert, 7);
    // In autocommit each step is its own transaction and commit. Any result but SQLITE_DONE ends
    // the run.
    if (sqlite3_step(insert) != SQLITE_DONE) die(sqlite3_errmsg(db));
    // Resetting is needed before the statement can be stepped again. All seven parameters are
    // rebound on the next pass.
    sqlite3_reset(insert);
  }
  state.SetItemsProcessed(state.iterations());
  // The statement is finalized before the connection is closed.
  sqlite3_finalize(insert);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_BarePreparedInsert)->UseRealTime();

// --- the snapshot ----------------------------------------------------------------

constexpr int kMessages = 10'000;
// With messages spread by `i % kThreads`, each of the 200 threads gets 50 messages.
constexpr int kAgents = 20;
constexpr int kThreads = 200;

// A workspace of 10,000 messages in 200 threads (half of them teams of three)
// by 20 agents and one person, with 1,000 linked attachments, 2,000 turns,
// 500 turns of thoughts, 10 folders, 3 providers and 20 pending requests.
void fill_workspace(Store& store) {
  // Three providers, each offering the same two models.
  for (int i = 0; i < 3; ++i) {
    ProviderRecord p = ProviderRecord::create(ProviderKind::fake, fmt::format("Provider {}", i),
                                              ProviderConfig{ProviderConfig::Fake{"m1"}});
    p.models = {ModelOption::create("m1", "Model one"), ModelOption::create("m2", "Model two")};
    check(store.save_provider(p));
  }
  std::vector<AgentId> agents;
  for (int i = 0; i < kAgents; ++i) {
    // Agents 0, 5, 10 and 15 are pinned, which makes four of the twenty.
    AgentRecord a{
        .id = AgentId(fmt::format("agent-{:02}", i)),
        .name = fmt::format("Agent {}", i),
        .pinned = i % 5 == 0,
        .archived_at_ms = std::nullopt,
        .kind = AgentKind::acp,
        .config = AgentConfig{AgentConfig::Acp{
            .command = "agent", .args = {"--model", "m1"}, .cwd = "/w", .reasoning = {}, .env = {{"A", "b"}}}}};
    agents.push_back(a.id);
    check(store.save_agent(a));
  }
  std::vector<ThreadId> threads;
  for (int i = 0; i < kThreads; ++i) {
    ThreadRecord t;
    t.id = ThreadId(fmt::format("thread-{:03}", i));
    t.title = fmt::format("Thread {}", i);
    t.created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i);
    // Even threads are teams of agents i, i+1 and i+2 modulo 20 at positions 0 to 2; e.g. i = 18
    // gives agents 18, 19 and 0. Odd threads are direct with agent i % 20.
    if (i % 2 == 0) {
      t.kind = ThreadKind::team;
      for (std::uint32_t k = 0; k < 3; ++k) t.members.push_back({agents[(i + k) % kAgents], k});
    } else {
      t.kind = ThreadKind::direct;
      t.direct_agent = agents[i % kAgents];
    }
    threads.push_back(t.id);
    check(store.save_thread(t));
  }
  // One folder for each of agents 0 to 9, with the folder's index as its position.
  for (int i = 0; i < 10; ++i) {
    check(store.save_folder(FolderRecord{.id = FolderId(fmt::format("folder-{}", i)),
                                         .agent_id = agents[i],
                                         .name = "Work",
                                         .emoji = std::nullopt,
                                         .position = static_cast<std::uint32_t>(i)}));
  }
  // Even messages come from the local user and odd ones from agent i % 20.
  for (int i = 0; i < kMessages; ++i) {
    const ThreadId& thread = threads[i % kThreads];
    MessageRecord m{.id = MessageId(fmt::format("message-{:05}", i)),
                    .thread_id = thread,
                    .turn_id = std::nullopt,
                    .author = i % 2 == 0 ? Author::user(UserId("local"))
                                         : Author::agent(agents[i % kAgents], fmt::format("Agent {}", i % kAgents)),
                    .body = kBody,
                    .created_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i),
                    .reply_to_id = std::nullopt,
                    .attachments = {}};
    // Every tenth message (1,000 in all) gets an attachment. The attachment is saved first with no
    // message id and then carried in the message's attachment list when the message is appended.
    if (i % 10 == 0) {
      AttachmentRecord a{.id = AttachmentId(fmt::format("attachment-{:05}", i)),
                         .thread_id = thread,
                         .message_id = std::nullopt,
                         .filename = "notes.txt",
                         .mime = "text/plain",
                         .size_bytes = 1234,
                         .storage_path = "attachments/notes.txt",
                         .url = {},
                         .created_at_ms = m.created_at_ms};
      check(store.save_attachment(a));
      m.attachments.push_back(a);
    }
    check(store.append_message(m));
  }
  // Turn i goes to thread i % 200 and agent i % 20. The first 20 turns wait on permission, and
  // each of them gets one pending request.
  for (int i = 0; i < 2000; ++i) {
    TurnRecord t{.id = TurnId(fmt::format("turn-{:04}", i)),
                 .thread_id = threads[i % kThreads],
                 .agent_id = agents[i % kAgents],
                 .state = i < 20 ? TurnState::waiting_permission : TurnState::completed,
                 .started_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(i),
                 .ended_at_ms = std::nullopt};
    check(store.save_turn(t));
    if (i < 20) {
      check(store.save_permission(PermissionRecord{.id = PermissionId(fmt::format("permission-{}", i)),
                                                   .turn_id = t.id,
                                                   .thread_id = t.thread_id,
                                                   .title = "run the tests",
                                                   .status = PermissionStatus::pending}));
    }
    // Every fourth turn (500 in all) gets three thought sections, which makes 1,500 thought rows.
    if (i % 4 == 0) {
      for (std::uint32_t s = 0; s < 3; ++s) {
        check(store.save_thought(ThoughtRecord{.turn_id = t.id,
                                               .thread_id = t.thread_id,
                                               .agent_id = t.agent_id,
                                               .section = s,
                                               .body = "Thinking about the parser.",
                                               .updated_at_ms = 1}));
      }
    }
  }
}

// Members are set up in declaration order, so `dir` exists before `path` asks it for a file name.
// The store is destroyed at the end of the constructor, so each benchmark opens its own
// connection.
struct Workspace {
  ScratchDir dir{"vize-store-bench"};
  std::string path = dir.file("jov.sqlite");
  Workspace() {
    auto store = open_store(path);
    fill_workspace(*store);
  }
};

// A function-local static is built on first use and shared by both snapshot benchmarks. Each of
// them calls this before its timed loop, so filling the workspace is never timed.
Workspace& workspace() {
  static Workspace w;
  return w;
}

// The store's own connection is opened outside the loop, so only load_snapshot is timed.
void BM_LoadSnapshot(benchmark::State& state) {
  auto store = open_store(workspace().path);
  for (auto _ : state) {
    auto snapshot = store->load_snapshot();
    check(snapshot);
    // Each snapshot is checked for all 10,000 messages, so a load that quietly drops rows cannot
    // pass.
    if (snapshot->messages.size() != kMessages) die("wrong message count");
    benchmark::DoNotOptimize(snapshot);
  }
  // Both snapshot benchmarks count messages as items, so their rates compare directly.
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_LoadSnapshot)->Unit(benchmark::kMillisecond);

// Steps every row and reads every column in place (no copy, no decoding).
std::size_t step_all(sqlite3* db, sqlite3_stmt* stmt) {
  // For text columns the sum adds the byte count, plus one when a text pointer comes back. For any
  // other type it adds the integer value, which is 0 for NULL. The sum goes to DoNotOptimize, so
  // no read can be dropped.
  std::size_t touched = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int i = 0, n = sqlite3_column_count(stmt); i < n; ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_TEXT) {
        touched += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)) + (sqlite3_column_text(stmt, i) != nullptr);
      } else {
        touched += static_cast<std::size_t>(sqlite3_column_int64(stmt, i));
      }
    }
  }
  // Stepping stops on the first non-row result, and anything but SQLITE_DONE ends the run.
  if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
  // The reset lets the next call step the same statement from the start. Bindings survive a reset,
  // so the permissions parameter stays bound.
  sqlite3_reset(stmt);
  return touched;
}

void BM_BareSnapshotSelects(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(workspace().path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    die("open");
  }
  sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* providers =
      prepare(db,
              "SELECT id, kind, label, config_json, models_json, models_source, models_refreshed_at_ms, models_error, "
              "is_default, created_at_ms, updated_at_ms FROM providers ORDER BY created_at_ms, rowid");
  sqlite3_stmt* agents =
      prepare(db, "SELECT id, name, pinned, archived_at_ms, kind, config_json FROM agents ORDER BY rowid");
  sqlite3_stmt* threads =
      prepare(db,
              "SELECT id, title, kind, direct_agent, created_at_ms, description, pinned, archived_at_ms, folder_id, "
              "link_url, pinned_message_id FROM threads ORDER BY created_at_ms, rowid");
  // Prepared once and rebound for each thread row inside the loop.
  sqlite3_stmt* members =
      prepare(db, "SELECT agent_id, position FROM team_members WHERE thread_id = ?1 ORDER BY position");
  sqlite3_stmt* folders =
      prepare(db, "SELECT id, agent_id, name, emoji, position FROM thread_folders ORDER BY agent_id, position, rowid");
  sqlite3_stmt* messages = prepare(
      db, "SELECT id, thread_id, turn_id, author_json, body, created_at_ms, reply_to_id FROM messages ORDER BY seq");
  sqlite3_stmt* attachments = prepare(
      db,
      "SELECT id, thread_id, message_id, filename, mime, size_bytes, storage_path, created_at_ms FROM attachments "
      "ORDER BY created_at_ms, rowid");
  sqlite3_stmt* turns = prepare(
      db, "SELECT id, thread_id, agent_id, state, started_at_ms, ended_at_ms FROM turns ORDER BY started_at_ms, rowid");
  // Thoughts are only counted per turn, not read row by row.
  sqlite3_stmt* thoughts = prepare(db, "SELECT turn_id, COUNT(*) FROM turn_thoughts GROUP BY turn_id ORDER BY turn_id");
  sqlite3_stmt* permissions =
      prepare(db, "SELECT id, turn_id, thread_id, title, status FROM permissions WHERE status = ?1 ORDER BY rowid");
  // The status is matched as a JSON-quoted string. SQLITE_STATIC fits a literal, and the binding
  // is made once because later resets keep it.
  sqlite3_bind_text(permissions, 1, "\"pending\"", -1, SQLITE_STATIC);

  for (auto _ : state) {
    std::size_t touched = step_all(db, providers) + step_all(db, agents);
    int rc;
    // Threads are stepped by hand because each row starts a member query for that thread.
    while ((rc = sqlite3_step(threads)) == SQLITE_ROW) {
      // 11 is the number of columns the threads SELECT returns; only their sizes are read.
      for (int i = 0; i < 11; ++i) touched += static_cast<std::size_t>(sqlite3_column_bytes(threads, i));
      // The id text belongs to the threads statement's current row, so it is copied into the
      // members binding.
      sqlite3_bind_text(members, 1, reinterpret_cast<const char*>(sqlite3_column_text(threads, 0)),
                        sqlite3_column_bytes(threads, 0), SQLITE_TRANSIENT);
      touched += step_all(db, members);
    }
    if (rc != SQLITE_DONE) die(sqlite3_errmsg(db));
    // Reset so the next iteration starts the threads query from its first row.
    sqlite3_reset(threads);
    touched += step_all(db, folders) + step_all(db, messages) + step_all(db, attachments) + step_all(db, turns) +
               step_all(db, thoughts) + step_all(db, permissions);
    benchmark::DoNotOptimize(touched);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  // Every statement is finalized before the connection is closed.
  for (sqlite3_stmt* s :
       {providers, agents, threads, members, folders, messages, attachments, turns, thoughts, permissions}) {
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
}
BENCHMARK(BM_BareSnapshotSelects)->Unit(benchmark::kMillisecond);

}  // namespace
