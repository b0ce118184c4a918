/*
 * Tests for the store's message linking, thread/agent/folder/provider deletion, thought trails,
 * lookups, startup repair and unsigned value limits. Each test calls the store's public save,
 * append, delete, load or repair methods, then reads the tables back with the fixture's sql
 * helper, sometimes after seeding rows directly with run. Every cell comes back as a string: a
 * null cell reads as NULL, and enum states read back with their quotes. fill_thread, kThreadTables
 * and DeletionStore::rows_per_thread work together so that a deletion can be checked against every
 * table that holds rows by thread at once.
 */
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "store_fixture.h"

namespace jov::store {
namespace {

using namespace testing;

using MessageStore = StoreTest;

// m1 links x-free only. x-taken already belongs to m0, x-other is in t2, and x-unknown was never
// saved, so it gains no row. The second append reuses the id m1, so x-later stays unlinked and
// messages still holds a single row.
TEST_F(MessageStore, OnlyANewMessageLinksTheFreeAttachmentsOfItsOwnThread) {
  for (const auto& t : {team_thread("t1", {"a1"}), team_thread("t2", {"a1"})}) ASSERT_STORED(store().save_thread(t));
  for (const auto& x : {attachment("x-free", "t1"), attachment("x-taken", "t1"), attachment("x-other", "t2"),
                        attachment("x-later", "t1")}) {
    ASSERT_STORED(store().save_attachment(x));
  }
  // The direct update marks x-taken as owned by another message; no message m0 is stored, and the
  // append must still leave that link alone.
  run("UPDATE attachments SET message_id = 'm0' WHERE id = 'x-taken'");

  core::MessageRecord m1 = message("m1", "t1");
  m1.attachments = {attachment("x-free", "t1"), attachment("x-taken", "t1"), attachment("x-other", "t2"),
                    attachment("x-unknown", "t1")};
  ASSERT_STORED(store().append_message(m1));
  // The same message again, now naming another attachment: nothing changes.
  m1.attachments = {attachment("x-later", "t1")};
  ASSERT_STORED(store().append_message(m1));

  EXPECT_EQ(sql("SELECT id, message_id FROM attachments ORDER BY id"),
            (Rows{{"x-free", "m1"}, {"x-later", "NULL"}, {"x-other", "NULL"}, {"x-taken", "m0"}}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages"), (Rows{{"1"}}));
}

// One row of the thread in every table that holds rows by thread.
void fill_thread(core::Store& store, std::string_view thread) {
  const std::string t(thread);
  // The thread is saved first, so each later row names a thread the store already holds.
  ASSERT_STORED(store.save_thread(team_thread(t, {"a1"})));
  ASSERT_STORED(store.save_attachment(attachment("x-" + t, t)));
  ASSERT_STORED(store.append_message(message("m-" + t, t)));
  ASSERT_STORED(store.save_turn(turn("u-" + t, t, core::TurnState::completed)));
  // permission() takes no thread argument, so the thread is set here to keep this row within the
  // thread's scope.
  core::PermissionRecord p = permission("p-" + t, "u-" + t, core::PermissionStatus::pending);
  p.thread_id = core::ThreadId(t);
  ASSERT_STORED(store.save_permission(p));
  ASSERT_STORED(
      store.save_message_attribution(core::MessageAttribution::user(core::MessageId("m-" + t), core::ThreadId(t))));
  // A cursor for agent a1, the thread's only team member, with count 1.
  ASSERT_STORED(store.save_delivery_cursor(core::ThreadId(t), core::AgentId("a1"), 1));
  ASSERT_STORED(store.save_thought(thought("u-" + t, 0, "hm", t)));
  ASSERT_STORED(store.save_team_batch(batch(t, 1)));
  ASSERT_STORED(store.save_viewer_state(viewer("u1", t)));
}

// The tables rows_per_thread counts. Its expected list in the deletion test is built in this
// order, so the order matters. fill_thread fills all but thread_folder_members; tests insert those
// rows with run.
constexpr std::string_view kThreadTables[] = {
    "team_members",     "attachments",   "messages",     "turns",   "permissions",         "message_attribution",
    "delivery_cursors", "turn_thoughts", "team_batches", "threads", "thread_viewer_state", "thread_folder_members",
};

// Fixture that adds a per-thread row count across every table in kThreadTables.
class DeletionStore : public StoreTest {
 protected:
  // For each table holding rows by thread: how many rows each thread has.
  Rows rows_per_thread() {
    Rows out;
    for (std::string_view table : kThreadTables) {
      // The threads table keys its rows by id; every other listed table keys them by thread_id.
      const char* key = table == "threads" ? "id" : "thread_id";
      for (Row r : sql(fmt::format("SELECT {0}, COUNT(*) FROM {1} GROUP BY {0} ORDER BY {0}", key, table))) {
        r.insert(r.begin(), std::string(table));
        out.push_back(std::move(r));
      }
    }
    return out;
  }
};

// After deleting t1, every listed table must hold exactly one row, belonging to t2, and the
// delegation tables, which are not keyed by thread, must be untouched.
TEST_F(DeletionStore, DeletingAThreadRemovesEveryRowOfItAndNothingElse) {
  fill_thread(store(), "t1");
  fill_thread(store(), "t2");
  run("INSERT INTO thread_folder_members VALUES ('f1', 't1'), ('f1', 't2')");
  // A default delegation and one event for it give two rows that no thread owns, so any deletion
  // that reached them would show in the final count.
  ASSERT_STORED(store().save_delegation(core::Delegation{}));
  ASSERT_STORED(
      store().append_delegation_event(core::DelegationEvent{core::DelegationId("d"), "created", std::nullopt, 1, 1}));

  ASSERT_STORED(store().delete_thread(core::ThreadId("t1")));
  // Deleting an id the store does not hold still succeeds and removes nothing.
  ASSERT_STORED(store().delete_thread(core::ThreadId("unknown")));

  Rows expected;
  for (std::string_view table : kThreadTables) expected.push_back({std::string(table), "t2", "1"});
  EXPECT_EQ(rows_per_thread(), expected);
  EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM delegations), (SELECT COUNT(*) FROM delegation_events)"),
            (Rows{{"1", "1"}}));
}

// delete_agent gets the agent, the direct threads to drop, and the team threads as they should be
// saved without it. t-direct goes with all its rows; t-team stays, saved as team_without (a2 only,
// folder_id f-a1). Its messages, turns, attribution and viewer state stay. Every team_batches row
// goes, including t-team's, and so do a1's cursor, thoughts and folder.
TEST_F(DeletionStore, DeletingAnAgentTakesItsDirectThreadsAndLeavesItsTeamHistory) {
  ASSERT_STORED(store().save_agent(agent("a1")));
  ASSERT_STORED(store().save_agent(agent("a2")));
  fill_thread(store(), "t-direct");
  fill_thread(store(), "t-team");
  ASSERT_STORED(store().save_delivery_cursor(core::ThreadId("t-team"), core::AgentId("a2"), 2));
  // A thought of a2 in the team thread, which must survive while the thought that fill_thread
  // stored for t-team goes.
  ASSERT_STORED(store().save_thought(thought("u-other", 0, "keep", "t-team", "a2")));
  ASSERT_STORED(store().save_folder(folder("f-a1", "a1", 0)));
  ASSERT_STORED(store().save_folder(folder("f-a2", "a2", 0)));
  // Both agents' folders list t-team, and every thread points at f-a1 before the delete.
  run("INSERT INTO thread_folder_members VALUES ('f-a1', 't-team'), ('f-a2', 't-team');"
      "UPDATE threads SET folder_id = 'f-a1'");

  core::ThreadRecord team_without = team_thread("t-team", {"a2"});
  team_without.folder_id = core::FolderId("f-a1");
  ASSERT_STORED(store().delete_agent(core::AgentId("a1"), {core::ThreadId("t-direct")}, {team_without}));

  EXPECT_EQ(sql("SELECT id FROM agents"), (Rows{{"a2"}}));
  EXPECT_EQ(sql("SELECT id, folder_id FROM threads"), (Rows{{"t-team", "f-a1"}}));
  EXPECT_EQ(sql("SELECT thread_id, agent_id FROM team_members"), (Rows{{"t-team", "a2"}}));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM team_batches"), (Rows{{"0"}}));
  // The team's history stays; the agent's cursors, thoughts and folders go.
  EXPECT_EQ(sql("SELECT id FROM messages"), (Rows{{"m-t-team"}}));
  EXPECT_EQ(sql("SELECT id FROM turns"), (Rows{{"u-t-team"}}));
  EXPECT_EQ(sql("SELECT message_id FROM message_attribution"), (Rows{{"m-t-team"}}));
  EXPECT_EQ(sql("SELECT thread_id FROM thread_viewer_state"), (Rows{{"t-team"}}));
  EXPECT_EQ(sql("SELECT thread_id, agent_id FROM delivery_cursors"), (Rows{{"t-team", "a2"}}));
  EXPECT_EQ(sql("SELECT turn_id FROM turn_thoughts"), (Rows{{"u-other"}}));
  EXPECT_EQ(sql("SELECT id FROM thread_folders"), (Rows{{"f-a2"}}));
  EXPECT_EQ(sql("SELECT folder_id FROM thread_folder_members"), (Rows{{"f-a2"}}));
}

// Deleting f1 sets folder_id to NULL on t1 and drops f1's membership rows, while t2 and f2 are
// untouched. An unknown folder id succeeds as a no-op.
TEST_F(DeletionStore, DeletingAFolderUnfilesItsThreads) {
  ASSERT_STORED(store().save_folders({folder("f1", "a1", 0), folder("f2", "a1", 1)}));
  core::ThreadRecord in_f1 = direct_thread("t1", "a1");
  in_f1.folder_id = core::FolderId("f1");
  core::ThreadRecord in_f2 = direct_thread("t2", "a1");
  in_f2.folder_id = core::FolderId("f2");
  ASSERT_STORED(store().save_thread(in_f1));
  ASSERT_STORED(store().save_thread(in_f2));
  run("INSERT INTO thread_folder_members VALUES ('f1', 't1'), ('f2', 't2')");

  ASSERT_STORED(store().delete_folder(core::FolderId("f1")));
  ASSERT_STORED(store().delete_folder(core::FolderId("unknown")));

  EXPECT_EQ(sql("SELECT id, folder_id FROM threads ORDER BY id"), (Rows{{"t1", "NULL"}, {"t2", "f2"}}));
  EXPECT_EQ(sql("SELECT id FROM thread_folders"), (Rows{{"f2"}}));
  EXPECT_EQ(sql("SELECT folder_id FROM thread_folder_members"), (Rows{{"f2"}}));
}

// Only p1 is removed; load_providers returns p2 unchanged. An unknown id is not an error.
TEST_F(DeletionStore, DeletingAProviderLeavesTheOthers) {
  ASSERT_STORED(store().save_provider(provider("p1", 1)));
  ASSERT_STORED(store().save_provider(provider("p2", 2)));
  ASSERT_STORED(store().delete_provider(core::ProviderId("p1")));
  ASSERT_STORED(store().delete_provider(core::ProviderId("unknown")));
  auto left = store().load_providers();
  ASSERT_STORED(left);
  EXPECT_EQ(*left, (std::vector<core::ProviderRecord>{provider("p2", 2)}));
}

using ThoughtStore = StoreTest;

// A trail is flagged truncated once it reaches 64 sections, a single section of 8192 bytes, or
// 65536 bytes in total; one below each limit is not. The flag is the only change: every section
// still comes back at its full size.
TEST_F(ThoughtStore, ATrailIsTruncatedWhenItReachesABoundOfTheLog) {
  struct Case {
    std::string name;
    std::vector<std::size_t> section_sizes;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"63 short sections", std::vector<std::size_t>(63, 10), false},
      {"64 sections", std::vector<std::size_t>(64, 10), true},
      {"one section of 8191 bytes", {8191}, false},
      {"one section of 8192 bytes", {8192}, true},
      {"65535 bytes in all", {8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191, 7}, false},
      {"65536 bytes in all", {8191, 8191, 8191, 8191, 8191, 8191, 8191, 8191, 8}, true},
      {"no sections", {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new turn id per case keeps one case's sections out of the next case's trail.
    const std::string turn_id = fmt::format("u{}", n++);
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < c.section_sizes.size(); ++i) {
      total += c.section_sizes[i];
      // Saved out of order: the trail still comes back by section number.
      const std::uint32_t section = static_cast<std::uint32_t>(c.section_sizes.size()) - 1 - i;
      ASSERT_STORED(store().save_thought(thought(turn_id, section, std::string(c.section_sizes[section], 'x'))));
    }
    // 8 × 8191 = 65528, and adding 7 gives 65535; this checks that the case names match their
    // sums.
    if (c.name == "65535 bytes in all") {
      ASSERT_EQ(total, 65535u);
    }
    if (c.name == "65536 bytes in all") {
      ASSERT_EQ(total, 65536u);
    }

    auto trail = store().load_thoughts(core::TurnId(turn_id));
    ASSERT_STORED(trail);
    EXPECT_EQ(trail->turn_id, core::TurnId(turn_id));
    EXPECT_EQ(trail->truncated, c.truncated);
    ASSERT_EQ(trail->sections.size(), c.section_sizes.size());
    for (std::uint32_t i = 0; i < trail->sections.size(); ++i) {
      // Sections must come back numbered 0, 1, 2… in order, whatever order they were saved in.
      EXPECT_EQ(trail->sections[i].section, i);
      EXPECT_EQ(trail->sections[i].body.size(), c.section_sizes[i]);
      EXPECT_EQ(trail->sections[i].updated_at_ms, 400u);
    }
  }
}

// Turns count as older by when they were first stored, so the prune removes the oldest turns and
// keeps the given number of newest. Rows: 40 first sections, u00's late section and v make 42.
TEST_F(ThoughtStore, PruningKeepsTheNewestTurnsOfTheThread) {
  // 40 turns in t1, each first stored in order u00..u39; a later section of
  // u00 does not make it newer. One turn of t2 is never touched.
  for (int i = 0; i < 40; ++i) ASSERT_STORED(store().save_thought(thought(fmt::format("u{:02}", i), 0, "a")));
  ASSERT_STORED(store().save_thought(thought("u00", 1, "late")));
  ASSERT_STORED(store().save_thought(thought("v", 0, "other", "t2")));

  // A limit equal to the turn count removes nothing and returns an empty list.
  auto none = store().prune_thoughts(core::ThreadId("t1"), 40);
  ASSERT_STORED(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(sql("SELECT COUNT(*) FROM turn_thoughts"), (Rows{{"42"}}));

  // Keeping 32 of 40 removes 8 turns, u00 to u07, together with both of u00's rows. They are
  // returned newest first: u07 down to u00.
  auto pruned = store().prune_thoughts(core::ThreadId("t1"), 32);
  ASSERT_STORED(pruned);
  std::vector<core::TurnId> expected;
  for (int i = 7; i >= 0; --i) expected.emplace_back(fmt::format("u{:02}", i));
  EXPECT_EQ(*pruned, expected);
  EXPECT_EQ(sql("SELECT MIN(turn_id), COUNT(DISTINCT turn_id) FROM turn_thoughts WHERE thread_id = 't1'"),
            (Rows{{"u08", "32"}}));

  // A limit of 0 removes all 32 remaining t1 turns; v, in t2, is outside the thread and stays.
  auto all = store().prune_thoughts(core::ThreadId("t1"), 0);
  ASSERT_STORED(all);
  EXPECT_EQ(all->size(), 32u);
  EXPECT_EQ(sql("SELECT turn_id FROM turn_thoughts"), (Rows{{"v"}}));
}

using LookupStore = StoreTest;

// thread_scope yields the kind and, for a direct thread only, its agent. An unknown thread is an
// empty optional rather than an error.
TEST_F(LookupStore, ThreadScopeGivesKindAndDirectAgentOrNone) {
  ASSERT_STORED(store().save_thread(direct_thread("t-direct", "a1")));
  ASSERT_STORED(store().save_thread(team_thread("t-team", {"a1"})));
  EXPECT_EQ(*store().thread_scope(core::ThreadId("t-direct")),
            (core::ThreadScope{core::ThreadKind::direct, core::AgentId("a1")}));
  EXPECT_EQ(*store().thread_scope(core::ThreadId("t-team")), (core::ThreadScope{core::ThreadKind::team, std::nullopt}));
  auto unknown = store().thread_scope(core::ThreadId("nope"));
  ASSERT_STORED(unknown);
  EXPECT_FALSE(unknown->has_value());
}

// load_attachment fills url from the thread and attachment ids. load_attachments returns only the
// thread's own records, ordered by the third argument (10, 10, 30); x-early precedes x-tie at the
// tie.
TEST_F(LookupStore, AttachmentsComeBackWithTheirUrlInCreationOrder) {
  for (const auto& t : {team_thread("t1", {"a1"}), team_thread("t2", {"a1"})}) ASSERT_STORED(store().save_thread(t));
  core::AttachmentRecord late = attachment("x-late", "t1", 30), early = attachment("x-early", "t1", 10),
                         tie = attachment("x-tie", "t1", 10), other = attachment("x-other", "t2", 5);
  for (const auto& x : {late, early, tie, other}) ASSERT_STORED(store().save_attachment(x));

  auto one = store().load_attachment(core::AttachmentId("x-late"));
  ASSERT_STORED(one);
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(**one, late);
  EXPECT_EQ((*one)->url, "/api/threads/t1/attachments/x-late");
  EXPECT_FALSE(store().load_attachment(core::AttachmentId("nope"))->has_value());

  auto of_thread = store().load_attachments(core::ThreadId("t1"));
  ASSERT_STORED(of_thread);
  EXPECT_EQ(*of_thread, (std::vector<core::AttachmentRecord>{early, tie, late}));
}

// An upload checks its thread, then writes its file, then saves the record:
// a deletion of the thread in between must not leave a record behind. The
// save refuses a thread the store no longer holds, whether the record is new
// or already stored.
TEST_F(LookupStore, AnAttachmentOfAThreadThatIsGoneIsRefused) {
  ASSERT_STORED(store().save_thread(team_thread("t-gone", {"a1"})));
  ASSERT_STORED(store().save_attachment(attachment("x-kept", "t-gone")));
  ASSERT_STORED(store().delete_thread(core::ThreadId("t-gone")));

  // Both an unseen id and one already stored before the deletion are refused with unknown_thread
  // naming t-gone.
  for (const char* id : {"x-new", "x-kept"}) {
    SCOPED_TRACE(id);
    auto saved = store().save_attachment(attachment(id, "t-gone"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), core::CoreError::Kind::unknown_thread);
    EXPECT_EQ(saved.error().to_string(), core::CoreError::unknown_thread(core::ThreadId("t-gone")).to_string());
  }
  auto never = store().save_attachment(attachment("x-never", "t-never"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), core::CoreError::Kind::unknown_thread);
  // No rows remain: x-kept went with its thread, and every refused save wrote nothing.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM attachments"), (Rows{{"0"}}));
}

// Saved as f3, f2, f1 and loaded as agent a before b; within a, position 1 comes before 9.
TEST_F(LookupStore, FoldersComeBackByAgentThenPosition) {
  ASSERT_STORED(store().save_folders({folder("f3", "b", 0), folder("f2", "a", 9), folder("f1", "a", 1)}));
  auto folders = store().load_folders();
  ASSERT_STORED(folders);
  EXPECT_EQ(*folders,
            (std::vector<core::FolderRecord>{folder("f1", "a", 1), folder("f2", "a", 9), folder("f3", "b", 0)}));
}

using RepairStore = StoreTest;

// Repair turns running and waiting_permission turns into interrupted and denies every pending
// permission, even p-old, whose turn has completed. It counts only the turns, so it returns 2; a
// second run finds nothing and returns 0.
TEST_F(RepairStore, InterruptedTurnsEndAndPendingRequestsAreDenied) {
  ASSERT_STORED(store().save_turn(turn("u-running", "t1", core::TurnState::running)));
  ASSERT_STORED(store().save_turn(turn("u-waiting", "t1", core::TurnState::waiting_permission, 300, 350)));
  ASSERT_STORED(store().save_turn(turn("u-done", "t1", core::TurnState::completed, 300, 360)));
  ASSERT_STORED(store().save_turn(turn("u-failed", "t1", core::TurnState::failed)));
  ASSERT_STORED(store().save_permission(permission("p-pending", "u-waiting", core::PermissionStatus::pending)));
  ASSERT_STORED(store().save_permission(permission("p-old", "u-done", core::PermissionStatus::pending)));
  ASSERT_STORED(store().save_permission(permission("p-allowed", "u-done", core::PermissionStatus::allowed)));

  // Bounds the time repair must record as the running turn's end, since that turn had no end time.
  const std::uint64_t before = core::now_ms();
  auto changed = store().reconcile_interrupted_turns();
  const std::uint64_t after = core::now_ms();
  ASSERT_STORED(changed);
  EXPECT_EQ(*changed, 2u);  // turns, not permissions

  Rows turns = sql("SELECT id, state, ended_at_ms FROM turns ORDER BY id");
  ASSERT_EQ(turns.size(), 4u);
  EXPECT_EQ(turns[0], (Row{"u-done", R"("completed")", "360"}));
  EXPECT_EQ(turns[1], (Row{"u-failed", R"("failed")", "NULL"}));
  // Rows sort by id, so index 2 is u-running.
  EXPECT_EQ(turns[2][1], R"("interrupted")");
  const std::uint64_t ended = std::stoull(turns[2][2]);
  EXPECT_TRUE(ended >= before && ended <= after) << ended;
  // u-waiting already had an end time (350), and repair keeps it.
  EXPECT_EQ(turns[3], (Row{"u-waiting", R"("interrupted")", "350"}));
  EXPECT_EQ(sql("SELECT id, status FROM permissions ORDER BY id"),
            (Rows{{"p-allowed", R"("allowed")"}, {"p-old", R"("denied")"}, {"p-pending", R"("denied")"}}));

  auto again = store().reconcile_interrupted_turns();
  ASSERT_STORED(again);
  EXPECT_EQ(*again, 0u);
}

using ValueRange = StoreTest;

// Unsigned values are stored as signed 64-bit integers: one above that range
// would read back as another value (a cursor as 0), so the write is refused
// instead; a timed snooze that far away is kept as the largest instant.
TEST_F(ValueRange, AnUnsignedValueAboveTheSignedRangeIsRefused) {
  // The uint64 maximum cannot fit in a signed 64-bit column: the snooze is stored as
  // 9223372036854775807 (the int64 maximum), while the cursor save fails with a storage error.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  auto snooze = store().save_viewer_state(viewer("u1", "t1", huge));
  ASSERT_STORED(snooze);
  EXPECT_EQ(sql("SELECT snoozed_until FROM thread_viewer_state"), (Rows{{"9223372036854775807"}}));
  // Clearing the table makes the next count show only what the refused cursor write may have left.
  EXPECT_EQ(sql("DELETE FROM thread_viewer_state"), (Rows{}));
  auto cursor = store().save_delivery_cursor(core::ThreadId("t1"), core::AgentId("a1"), huge);
  ASSERT_FALSE(cursor);
  EXPECT_EQ(cursor.error().kind(), core::CoreError::Kind::storage);
  EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM thread_viewer_state) + (SELECT COUNT(*) FROM delivery_cursors)"),
            (Rows{{"0"}}));

  // The int64 maximum itself is accepted and reads back unchanged.
  const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  ASSERT_STORED(store().save_delivery_cursor(core::ThreadId("t1"), core::AgentId("a1"), largest));
  EXPECT_EQ(store().load_delivery_cursors()->at(0).count, largest);
}

}  // namespace
}  // namespace jov::store
