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

namespace jov::core::testing {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStore::open(dir_.file("jov.sqlite"));
    ASSERT_TRUE(opened) << opened.error().to_string();
    sqlite_ = std::move(*opened);
  }

  // The store as its users hold it.
  Store& store() { return *sqlite_; }
  SqliteStore& sqlite_store() { return *sqlite_; }

  Rows sql(std::string_view query) {
    auto result = sqlite_->with_conn([&](sqlite::Connection& conn) -> StoreResult<Rows> { return rows(conn, query); });
    EXPECT_TRUE(result) << query;
    return result ? *result : Rows{};
  }
  void run(std::string_view statements) {
    auto done = sqlite_->with_conn(
        [&](sqlite::Connection& conn) -> StoreResult<void> { return sqlite::or_storage(conn.execute(statements)); });
    ASSERT_TRUE(done) << statements << ": " << done.error().to_string();
  }
  // Every row of every table, for before-and-after comparisons.
  Rows dump() {
    Rows out;
    for (const Row& table : sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                "ORDER BY name")) {
      for (Row row : sql("SELECT * FROM " + table[0] + " ORDER BY rowid")) {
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
#define ASSERT_STORED(expr)                                                         \
  do {                                                                              \
    auto vize_stored_ = (expr);                                                     \
    ASSERT_TRUE(vize_stored_) << #expr << ": " << vize_stored_.error().to_string(); \
  } while (0)

// --- records with fixed ids ----------------------------------------------------

inline AgentRecord agent(std::string_view id, std::string_view name = "Agent") {
  return AgentRecord{.id = AgentId(id),
                     .name = std::string(name),
                     .pinned = false,
                     .archived_at_ms = std::nullopt,
                     .kind = AgentKind::fake,
                     .config = AgentConfig{AgentConfig::Fake{"echo"}}};
}

inline ThreadRecord direct_thread(std::string_view id, std::string_view agent_id, std::uint64_t created = 100) {
  ThreadRecord t;
  t.id = ThreadId(id);
  t.title = "Chat";
  t.kind = ThreadKind::direct;
  t.direct_agent = AgentId(agent_id);
  t.created_at_ms = created;
  return t;
}

inline ThreadRecord team_thread(std::string_view id, std::vector<std::string_view> members,
                                std::uint64_t created = 100) {
  ThreadRecord t;
  t.id = ThreadId(id);
  t.title = "Team";
  t.kind = ThreadKind::team;
  t.created_at_ms = created;
  std::uint32_t position = 0;
  for (std::string_view m : members) t.members.push_back(TeamMemberRecord{AgentId(m), position++});
  return t;
}

inline MessageRecord message(std::string_view id, std::string_view thread, std::uint64_t created = 200) {
  return MessageRecord{.id = MessageId(id),
                       .thread_id = ThreadId(thread),
                       .turn_id = std::nullopt,
                       .author = Author::user(UserId("u1")),
                       .body = "hello",
                       .created_at_ms = created,
                       .reply_to_id = std::nullopt,
                       .attachments = {}};
}

inline AttachmentRecord attachment(std::string_view id, std::string_view thread, std::uint64_t created = 150) {
  AttachmentRecord a{.id = AttachmentId(id),
                     .thread_id = ThreadId(thread),
                     .message_id = std::nullopt,
                     .filename = "notes.txt",
                     .mime = "text/plain",
                     .size_bytes = 5,
                     .storage_path = "attachments/" + std::string(id),
                     .url = {},
                     .created_at_ms = created};
  a.url = AttachmentRecord::url_for(a.thread_id, a.id);
  return a;
}

inline TurnRecord turn(std::string_view id, std::string_view thread, TurnState state, std::uint64_t started = 300,
                       std::optional<std::uint64_t> ended = std::nullopt) {
  return TurnRecord{.id = TurnId(id),
                    .thread_id = ThreadId(thread),
                    .agent_id = AgentId("a1"),
                    .state = state,
                    .started_at_ms = started,
                    .ended_at_ms = ended};
}

inline PermissionRecord permission(std::string_view id, std::string_view turn_id, PermissionStatus status) {
  return PermissionRecord{.id = PermissionId(id),
                          .turn_id = TurnId(turn_id),
                          .thread_id = ThreadId("t1"),
                          .title = "run ls",
                          .status = status};
}

inline FolderRecord folder(std::string_view id, std::string_view agent_id, std::uint32_t position) {
  return FolderRecord{
      .id = FolderId(id), .agent_id = AgentId(agent_id), .name = "Work", .emoji = std::nullopt, .position = position};
}

inline ProviderRecord provider(std::string_view id, std::uint64_t created) {
  return ProviderRecord{.id = ProviderId(id),
                        .kind = ProviderKind::fake,
                        .label = "Fake",
                        .config = ProviderConfig{ProviderConfig::Fake{"m1"}},
                        .models = {ModelOption::create("m1", "Model one")},
                        .models_source = ModelsSource::seed,
                        .models_refreshed_at_ms = 0,
                        .models_error = std::nullopt,
                        .is_default = false,
                        .created_at_ms = created,
                        .updated_at_ms = created};
}

inline ThoughtRecord thought(std::string_view turn_id, std::uint32_t section, std::string body,
                             std::string_view thread = "t1", std::string_view agent_id = "a1") {
  return ThoughtRecord{.turn_id = TurnId(turn_id),
                       .thread_id = ThreadId(thread),
                       .agent_id = AgentId(agent_id),
                       .section = section,
                       .body = std::move(body),
                       .updated_at_ms = 400};
}

inline ViewerThreadState viewer(std::string_view user, std::string_view thread,
                                std::optional<std::uint64_t> snoozed_until = std::nullopt) {
  return ViewerThreadState{.user_id = UserId(user),
                           .thread_id = ThreadId(thread),
                           .last_read_message_id = std::nullopt,
                           .marked_unread = false,
                           .snoozed_until = snoozed_until};
}

inline TeamBatchState batch(std::string_view thread, std::uint64_t updated) {
  return TeamBatchState{.thread_id = ThreadId(thread),
                        .responders = {QueuedResponder{AgentId("a1"), 0}},
                        .spoken = {},
                        .queued = {AgentId("a1")},
                        .origin = std::nullopt,
                        .updated_at_ms = updated};
}

}  // namespace jov::core::testing
