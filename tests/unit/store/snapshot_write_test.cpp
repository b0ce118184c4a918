// The snapshot written from its rows: the same bytes as the loaded snapshot
// rendered whole, and the same failures.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.h"
#include "store_fixture.h"

namespace jov::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

using SnapshotWrite = StoreTest;

// The rendering of the loaded snapshot, the reference for the streamed one.
std::string rendered_whole(core::Store& store) {
  // On a failed load the failure is recorded and an empty string returned. That can never equal a
  // rendered object, so the comparison fails as well.
  auto snapshot = store.load_snapshot();
  EXPECT_TRUE(snapshot) << snapshot.error().to_string();
  return snapshot ? json::to_text(*snapshot) : std::string();
}

std::string rendered_from_rows(SqliteStore& store) {
  json::Writer w;
  // write_snapshot renders straight from the rows into w. A failure is recorded, and whatever text
  // w holds is still returned.
  auto written = store.write_snapshot(w);
  EXPECT_TRUE(written) << written.error().to_string();
  return w.take();
}

TEST_F(SnapshotWrite, AnEmptyDatabaseWritesEveryListEmpty) {
  // The keys come in this fixed order with every list empty, and the text must also match the
  // loaded snapshot rendered whole.
  EXPECT_EQ(rendered_from_rows(sqlite_store()),
            R"({"agents":[],"threads":[],"folders":[],"messages":[],"turns":[],"thoughts":[],)"
            R"("pending_permissions":[],"providers":[]})");
  EXPECT_EQ(rendered_from_rows(sqlite_store()), rendered_whole(store()));
}

// Every list with records in an order other than the one they were saved
// in, team members on some threads only, attachments linked, unlinked and
// linked to a message that is not stored, thoughts and permissions of every
// status.
TEST_F(SnapshotWrite, AWorkspaceOfEveryKindOfRecordIsWrittenAsItsLoadedSnapshot) {
  using namespace testing;
  for (const auto& p : {provider("p-late", 50), provider("p-b", 10), provider("p-a", 10)}) {
    ASSERT_STORED(store().save_provider(p));
  }
  // Quotes and a non-ASCII letter in a1's name check that both paths escape text identically.
  core::AgentRecord a2 = agent("a2", "Zed"), a1 = agent("a1", "Ann \"quoted\" \u00e9");
  a2.archived_at_ms = 77;
  ASSERT_STORED(store().save_agent(a2));
  ASSERT_STORED(store().save_agent(a1));

  core::ThreadRecord late = direct_thread("t-late", "a1", 900);
  late.description = "about";
  late.folder_id = core::FolderId("f1");
  late.pinned_message_id = core::MessageId("m1");
  core::ThreadRecord team = team_thread("t-team", {}, 100);
  team.members = {core::TeamMemberRecord{core::AgentId("a1"), 2}, core::TeamMemberRecord{core::AgentId("a2"), 1}};
  // small_team has one member at position 0 while t-late and t-a have none, so members appear on
  // some threads only.
  core::ThreadRecord small_team = team_thread("t-small", {}, 950);
  small_team.members = {core::TeamMemberRecord{core::AgentId("a2"), 0}};
  for (const auto& t : {late, team, direct_thread("t-a", "a2", 100), small_team}) ASSERT_STORED(store().save_thread(t));

  for (const auto& f : {folder("f-b2", "b", 2), folder("f-a5", "a", 5), folder("f-b1", "b", 1)}) {
    ASSERT_STORED(store().save_folder(f));
  }
  for (const auto& x : {attachment("x-late", "t-team", 30), attachment("x-early", "t-team", 20),
                        attachment("x-free", "t-team", 10), attachment("x-ghost", "t-team", 5),
                        attachment("x-other", "t-a", 40)}) {
    ASSERT_STORED(store().save_attachment(x));
  }
  // Raw SQL links x-ghost to a message that is not stored, and both renderings must agree on
  // leaving it off every message.
  run("UPDATE attachments SET message_id = 'm-gone' WHERE id = 'x-ghost'");
  core::MessageRecord m2 = message("m2", "t-team", 500), m1 = message("m1", "t-a", 10),
                      m3 = message("m3", "t-team", 600);
  m2.author = core::Author::agent(core::AgentId("a1"), "Ann");
  m2.turn_id = core::TurnId("u1");
  m2.reply_to_id = core::MessageId("m0");
  // Given in reverse creation order, which the loader does not keep, so both renderings must agree
  // on the reordering.
  m2.attachments = {attachment("x-late", "t-team", 30), attachment("x-early", "t-team", 20)};
  m1.author = core::Author::system();
  m1.attachments = {attachment("x-other", "t-a", 40)};
  // A newline, a tab and a raw 0x01 byte in the body must be escaped the same way by both writers.
  m3.body = "line\nbreak\ttab \x01 control";
  for (const auto& m : {m2, m1, m3}) ASSERT_STORED(store().append_message(m));

  for (const auto& u : {turn("u3", "t-team", core::TurnState::completed, 50, 60),
                        turn("u2", "t-a", core::TurnState::running, 40),
                        turn("u1", "t-team", core::TurnState::failed, 50, 55)}) {
    ASSERT_STORED(store().save_turn(u));
  }
  for (const auto& t : {thought("u3", 0, "a"), thought("u1", 0, "b"), thought("u3", 1, "c")}) {
    ASSERT_STORED(store().save_thought(t));
  }
  for (const auto& p : {permission("p2", "u2", core::PermissionStatus::pending),
                        permission("p0", "u1", core::PermissionStatus::allowed),
                        permission("p1", "u2", core::PermissionStatus::pending)}) {
    ASSERT_STORED(store().save_permission(p));
  }

  const std::string whole = rendered_whole(store());
  // These checks confirm the reference holds the reordered members and a linked attachment before
  // the comparison, so a wrong workspace cannot make the test pass trivially.
  ASSERT_NE(whole.find(R"("members":[{"agent_id":"a2","position":1},{"agent_id":"a1","position":2}])"),
            std::string::npos)
      << "the workspace holds what the test means it to: " << whole;
  ASSERT_NE(whole.find(R"("id":"x-early")"), std::string::npos) << whole;
  EXPECT_EQ(rendered_from_rows(sqlite_store()), whole);
}

// Many rows, so that the statements are stepped past their first pages and
// the author cache serves most rows.
TEST_F(SnapshotWrite, ManyThreadsAndMessagesAreWrittenAsTheirLoadedSnapshot) {
  using namespace testing;
  ASSERT_STORED(store().save_agent(agent("a1")));
  // Creation times fall from 1000 to 701 as i grows, so the loaded order reverses insertion. Every
  // seventh thread (t0, t7 and so on) is a team.
  for (int i = 0; i < 300; ++i) {
    core::ThreadRecord t = i % 7 == 0 ? team_thread("t" + std::to_string(i), {"a1"}, 1000 - i)
                                      : direct_thread("t" + std::to_string(i), "a1", 1000 - i);
    ASSERT_STORED(store().save_thread(t));
  }
  for (int i = 0; i < 900; ++i) {
    // Messages cycle through the 300 threads three times, with m301 landing on t1, and every third
    // message has agent a1 as author.
    core::MessageRecord m = message("m" + std::to_string(i), "t" + std::to_string(i % 300), 5000 - i);
    if (i % 3 == 0) m.author = core::Author::agent(core::AgentId("a1"), "Agent");
    ASSERT_STORED(store().append_message(m));
  }
  EXPECT_EQ(rendered_from_rows(sqlite_store()), rendered_whole(store()));
}

TEST_F(SnapshotWrite, ADamagedColumnFailsTheWriteAndNamesTheColumn) {
  using namespace testing;
  ASSERT_STORED(store().save_agent(agent("a1")));
  ASSERT_STORED(store().save_thread(team_thread("t1", {"a1"})));
  ASSERT_STORED(store().append_message(message("m1", "t1")));
  ASSERT_STORED(store().save_turn(turn("u1", "t1", core::TurnState::running)));
  // Each column is damaged on its own and put back before the next, so each failure can only come
  // from that column.
  for (const auto& [column, damage] : std::vector<std::pair<std::string, std::string>>{
           {"messages.author_json", R"({"type":"ghost"})"},
           {"threads.kind", "team"},
           {"turns.state", R"("paused")"},
           {"agents.config_json", "{"}}) {
    SCOPED_TRACE(column);
    const std::string table = column.substr(0, column.find('.'));
    const std::string name = column.substr(column.find('.') + 1);
    run(fmt::format("CREATE TEMP TABLE kept AS SELECT rowid AS r, {1} AS v FROM {0}; UPDATE {0} SET {1} = '{2}'", table,
                    name, damage));
    json::Writer w;
    auto written = sqlite_store().write_snapshot(w);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), core::CoreError::Kind::storage);
    EXPECT_TRUE(written.error().detail().starts_with(column + ": ")) << written.error().detail();
    run(fmt::format("UPDATE {0} SET {1} = (SELECT v FROM kept WHERE r = {0}.rowid); DROP TABLE kept", table, name));
  }
  json::Writer w;
  // With every column restored, the write succeeds again, so an earlier failed write leaves the
  // store able to write.
  EXPECT_STORED(sqlite_store().write_snapshot(w));
}

// Whole reads have readers of their own: while every one of them is held by
// a snapshot, the narrow reads of commands and routes still go on.
TEST_F(SnapshotWrite, NarrowReadsGoOnWhileEveryWholeReaderIsBusy) {
  using namespace testing;
  ASSERT_STORED(store().save_agent(agent("a1")));
  ASSERT_STORED(store().save_thread(direct_thread("t1", "a1")));
  ASSERT_STORED(store().append_message(message("m1", "t1")));
  // Before the holders start, every whole reader is idle.
  ASSERT_EQ(sqlite_store().whole_readers(), SqliteStore::kWholeReaders);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<void>> entered(SqliteStore::kWholeReaders);
  std::vector<std::future<core::StoreResult<void>>> holding;
  for (std::size_t i = 0; i < SqliteStore::kWholeReaders; ++i) {
    // Each task takes one whole reader, signals that it entered, then blocks on the shared
    // release. Once all have entered, every whole reader is held.
    holding.push_back(std::async(std::launch::async, [&, i] {
      return sqlite_store().with_whole_reader([&](sqlite::Connection&) -> core::StoreResult<void> {
        entered[i].set_value();
        released.wait();
        return {};
      });
    }));
  }
  // Waits up to 10 seconds for every holder to enter before the narrow reads start.
  for (auto& e : entered) ASSERT_EQ(e.get_future().wait_for(10s), std::future_status::ready);

  // More narrow reads than there are narrow readers, all while every whole
  // reader is held.
  std::vector<std::future<bool>> reads;
  // Twice kReaders tasks means some must wait for a narrow reader to come back, yet all must
  // finish while the whole readers stay held.
  for (std::size_t i = 0; i < 2 * SqliteStore::kReaders; ++i) {
    reads.push_back(std::async(std::launch::async, [&] {
      auto found = store().load_message(core::MessageId("m1"));
      // True only if the read succeeded and found m1.
      return found && found->has_value();
    }));
  }
  for (auto& r : reads) {
    EXPECT_EQ(r.wait_for(10s), std::future_status::ready) << "a narrow read waited behind the snapshots";
  }
  // And a further snapshot waits for a whole reader rather than taking one
  // of theirs.
  auto another = std::async(std::launch::async, [&] {
    json::Writer w;
    return sqlite_store().write_snapshot(w).has_value();
  });
  // Still unfinished after 200 ms, showing the extra snapshot waits for a whole reader rather than
  // borrowing a narrow one.
  EXPECT_EQ(another.wait_for(200ms), std::future_status::timeout) << "a snapshot went past the whole readers' bound";

  // Releasing the holders frees their readers, so the waiting snapshot can then take one and
  // finish.
  release.set_value();
  for (auto& h : holding) EXPECT_STORED(h.get());
  for (auto& r : reads) EXPECT_TRUE(r.get());
  EXPECT_TRUE(another.get());
}

}  // namespace
}  // namespace jov::store
