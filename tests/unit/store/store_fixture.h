// A fresh store in a scratch directory for the operation tests, direct SQL
// access through its lock, and records with fixed ids to save into it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/store.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "store_testing.h"

namespace jov::store::testing {

// Each test gets a fresh ScratchDir and a SqliteStore opened on a file inside it. Members are
// destroyed in reverse order, so the store closes before the directory is removed.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body.
  void SetUp() override {
    auto opened = SqliteStore::open(dir_.file("jov.sqlite"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    sqlite_ = std::move(*opened);
  }

  // The store as its users hold it.
  core::Store& store() { return *sqlite_; }
  // For tests that need SqliteStore calls that are not part of core::Store.
  SqliteStore& sqlite_store() { return *sqlite_; }

  // Runs a query through the store's connection and returns every row as text. Failures inside
  // rows() are reported there and yield the rows read so far. If with_conn itself fails, a
  // non-fatal failure is recorded and an empty Rows is returned, so callers see a mismatch instead
  // of a crash.
  Rows sql(std::string_view query) {
    auto result =
        sqlite_->with_conn([&](sqlite::Connection& conn) -> core::StoreResult<Rows> { return rows(conn, query); });
    EXPECT_TRUE(result) << query;
    return result ? *result : Rows{};
  }
  // Executes a batch of statements, converting the sqlite result with or_storage. The ASSERT only
  // leaves run(), not the calling test.
  void run(std::string_view statements) {
    auto done = sqlite_->with_conn([&](sqlite::Connection& conn) -> core::StoreResult<void> {
      return sqlite::or_storage(conn.execute(statements));
    });
    ASSERT_TRUE(done) << statements << ": " << done.error().to_string();
  }
  // Every row of every table, for before-and-after comparisons.
  Rows dump() {
    // Lists the user tables in name order, leaving out internal sqlite_ tables, and then each
    // table's rows in rowid order.
    Rows out;
    for (const Row& table : sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name")) {
      for (Row row : sql("SELECT * FROM " + table[0] + " ORDER BY rowid")) {
        // Each row is prefixed with its table's name, so equal rows from different tables stay
        // apart.
        row.insert(row.begin(), table[0]);
        out.push_back(std::move(row));
      }
    }
    return out;
  }

 private:
  ScratchDir dir_;
  std::unique_ptr<SqliteStore> sqlite_;
};

// Expects success, printing the error otherwise.
#define EXPECT_STORED(expr)                                                         \
  do {                                                                              \
    auto vize_stored_ = (expr);                                                     \
    EXPECT_TRUE(vize_stored_) << #expr << ": " << vize_stored_.error().to_string(); \
  } while (0)
// Like EXPECT_STORED, but returns from the current function on failure. The expression is
// evaluated once into a local, and do/while(0) makes the macro a single statement.
#define ASSERT_STORED(expr)                                                         \
  do {                                                                              \
    auto vize_stored_ = (expr);                                                     \
    ASSERT_TRUE(vize_stored_) << #expr << ": " << vize_stored_.error().to_string(); \
  } while (0)

// --- records with fixed ids ----------------------------------------------------

inline core::AgentRecord agent(std::string_view id, std::string_view name = "Agent") {
  // A fake-kind agent with an echo config, neither pinned nor archived.
  return core::AgentRecord{.id = core::AgentId(id),
                           .name = std::string(name),
                           .pinned = false,
                           .archived_at_ms = std::nullopt,
                           .kind = core::AgentKind::fake,
                           .config = core::AgentConfig{core::AgentConfig::Fake{"echo"}}};
}

// A direct thread titled "Chat" with one agent, created at 100 by default.
inline core::ThreadRecord direct_thread(std::string_view id, std::string_view agent_id, std::uint64_t created = 100) {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = "Chat";
  t.kind = core::ThreadKind::direct;
  t.direct_agent = core::AgentId(agent_id);
  t.created_at_ms = created;
  return t;
}

// Members get positions 0, 1, 2… in list order; for example {"a3", "a1"} gives a3:0 and a1:1.
inline core::ThreadRecord team_thread(std::string_view id, std::vector<std::string_view> members,
                                      std::uint64_t created = 100) {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = "Team";
  t.kind = core::ThreadKind::team;
  t.created_at_ms = created;
  std::uint32_t position = 0;
  for (std::string_view m : members) t.members.push_back(core::TeamMemberRecord{core::AgentId(m), position++});
  return t;
}

// A message from user u1 with body "hello", with no turn, no reply and no attachments.
inline core::MessageRecord message(std::string_view id, std::string_view thread, std::uint64_t created = 200) {
  return core::MessageRecord{.id = core::MessageId(id),
                             .thread_id = core::ThreadId(thread),
                             .turn_id = std::nullopt,
                             .author = core::Author::user(core::UserId("u1")),
                             .body = "hello",
                             .created_at_ms = created,
                             .reply_to_id = std::nullopt,
                             .attachments = {}};
}

// url starts empty and is set afterwards from the finished record's thread and id; storage_path is
// "attachments/" followed by the id.
inline core::AttachmentRecord attachment(std::string_view id, std::string_view thread, std::uint64_t created = 150) {
  core::AttachmentRecord a{.id = core::AttachmentId(id),
                           .thread_id = core::ThreadId(thread),
                           .message_id = std::nullopt,
                           .filename = "notes.txt",
                           .mime = "text/plain",
                           .size_bytes = 5,
                           .storage_path = "attachments/" + std::string(id),
                           .url = {},
                           .created_at_ms = created};
  a.url = core::AttachmentRecord::url_for(a.thread_id, a.id);
  return a;
}

// The agent is always a1, and there is no end time unless one is given.
inline core::TurnRecord turn(std::string_view id, std::string_view thread, core::TurnState state,
                             std::uint64_t started = 300, std::optional<std::uint64_t> ended = std::nullopt) {
  return core::TurnRecord{.id = core::TurnId(id),
                          .thread_id = core::ThreadId(thread),
                          .agent_id = core::AgentId("a1"),
                          .state = state,
                          .started_at_ms = started,
                          .ended_at_ms = ended};
}

// The thread is always t1 and the title is always "run ls".
inline core::PermissionRecord permission(std::string_view id, std::string_view turn_id, core::PermissionStatus status) {
  return core::PermissionRecord{.id = core::PermissionId(id),
                                .turn_id = core::TurnId(turn_id),
                                .thread_id = core::ThreadId("t1"),
                                .title = "run ls",
                                .status = status};
}

// Named "Work", with no emoji.
inline core::FolderRecord folder(std::string_view id, std::string_view agent_id, std::uint32_t position) {
  return core::FolderRecord{.id = core::FolderId(id),
                            .agent_id = core::AgentId(agent_id),
                            .name = "Work",
                            .emoji = std::nullopt,
                            .position = position};
}

// created and updated are both set to created, with one seeded model m1 and no models error.
inline core::ProviderRecord provider(std::string_view id, std::uint64_t created) {
  return core::ProviderRecord{.id = core::ProviderId(id),
                              .kind = core::ProviderKind::fake,
                              .label = "Fake",
                              .config = core::ProviderConfig{core::ProviderConfig::Fake{"m1"}},
                              .models = {core::ModelOption::create("m1", "Model one")},
                              .models_source = core::ModelsSource::seed,
                              .models_refreshed_at_ms = 0,
                              .models_error = std::nullopt,
                              .is_default = false,
                              .created_at_ms = created,
                              .updated_at_ms = created};
}

// updated_at_ms is fixed at 400, with thread t1 and agent a1 by default.
inline core::ThoughtRecord thought(std::string_view turn_id, std::uint32_t section, std::string body,
                                   std::string_view thread = "t1", std::string_view agent_id = "a1") {
  return core::ThoughtRecord{.turn_id = core::TurnId(turn_id),
                             .thread_id = core::ThreadId(thread),
                             .agent_id = core::AgentId(agent_id),
                             .section = section,
                             .body = std::move(body),
                             .updated_at_ms = 400};
}

// Nothing read and not marked unread, and not snoozed unless a time is given.
inline core::ViewerThreadState viewer(std::string_view user, std::string_view thread,
                                      std::optional<std::uint64_t> snoozed_until = std::nullopt) {
  return core::ViewerThreadState{.user_id = core::UserId(user),
                                 .thread_id = core::ThreadId(thread),
                                 .last_read_message_id = std::nullopt,
                                 .marked_unread = false,
                                 .snoozed_until = snoozed_until};
}

// One responder a1 at 0, a1 queued, nobody spoken, and no origin.
inline core::TeamBatchState batch(std::string_view thread, std::uint64_t updated) {
  return core::TeamBatchState{.thread_id = core::ThreadId(thread),
                              .responders = {core::QueuedResponder{core::AgentId("a1"), 0}},
                              .spoken = {},
                              .queued = {core::AgentId("a1")},
                              .origin = std::nullopt,
                              .updated_at_ms = updated};
}

}  // namespace jov::store::testing
