/*
 * Tests the store's collaboration records: team batches, delivery cursors, message attributions,
 * delegations with their events, and per-user viewer state. Each test writes through the store of
 * the StoreTest fixture and reads back, checking the order lists return in, lookups by exact key,
 * and that absent keys give empty results rather than errors. The later tests cover the latest
 * message of a thread, snooze instants clamped to the signed column's range, and the clearing of
 * snoozes held until activity, recognised by a snooze value of 0.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace jov::store {
namespace {

using namespace testing;

using CollaborationStore = StoreTest;

TEST_F(CollaborationStore, ListsComeBackInTheirDecidedOrders) {
  // Batches are saved in descending thread order. Clearing t-c removes it, and clearing an unknown
  // thread still succeeds. The list comes back ascending by thread, t-a before t-b, even though
  // both hold 5.
  for (const auto& b : {batch("t-c", 9), batch("t-b", 5), batch("t-a", 5)}) ASSERT_STORED(store().save_team_batch(b));
  ASSERT_STORED(store().clear_team_batch(core::ThreadId("t-c")));
  ASSERT_STORED(store().clear_team_batch(core::ThreadId("unknown")));
  EXPECT_EQ(*store().load_team_batches(), (std::vector<core::TeamBatchState>{batch("t-a", 5), batch("t-b", 5)}));

  // The cursors are saved in no particular order and load sorted by thread, then by agent:
  // (t1,a1), (t1,a2), (t2,a1).
  ASSERT_STORED(store().save_delivery_cursor(core::ThreadId("t2"), core::AgentId("a1"), 1));
  ASSERT_STORED(store().save_delivery_cursor(core::ThreadId("t1"), core::AgentId("a2"), 2));
  ASSERT_STORED(store().save_delivery_cursor(core::ThreadId("t1"), core::AgentId("a1"), 3));
  EXPECT_EQ(*store().load_delivery_cursors(),
            (std::vector<core::DeliveryCursor>{{core::ThreadId("t1"), core::AgentId("a1"), 3},
                                               {core::ThreadId("t1"), core::AgentId("a2"), 2},
                                               {core::ThreadId("t2"), core::AgentId("a1"), 1}}));

  // m2 is saved before m1 but loads after it. The equality also shows that its mentions, hop,
  // delivery receipt and the origin text, kept with its surrounding spaces, all round-trip
  // unchanged.
  core::MessageAttribution m2 = core::MessageAttribution::bot(core::MessageId("m2"), core::ThreadId("t1"),
                                                              core::AgentRef::local(core::AgentId("a1")));
  m2.mentions = {core::AgentRef::local(core::AgentId("a2"))};
  m2.hop = 2;
  m2.origin = core::Origin::person_message(core::ThreadId("t1"), " hi ");
  m2.delivery = core::DeliveryReceipt::injected;
  core::MessageAttribution m1 = core::MessageAttribution::user(core::MessageId("m1"), core::ThreadId("t1"));
  m1.sender = core::UserRef{std::nullopt, core::UserId("u1")};
  ASSERT_STORED(store().save_message_attribution(m2));
  ASSERT_STORED(store().save_message_attribution(m1));
  EXPECT_EQ(*store().load_message_attributions(), (std::vector<core::MessageAttribution>{m1, m2}));

  // Delegations by creation time, ties in insertion order.
  core::Delegation late, first, second;
  late.created_at_ms = 30;
  first.created_at_ms = second.created_at_ms = 10;
  second.parent_id = first.id;
  second.root_id = first.id;
  second.depth = 1;
  second.result = "done";
  for (const auto& d : {late, first, second}) ASSERT_STORED(store().save_delegation(d));
  EXPECT_EQ(*store().load_delegations(), (std::vector<core::Delegation>{first, second, late}));

  // These events are appended second-first, yet they load as e1 then e2, the order of their
  // numeric fields rather than the order of saving.
  core::DelegationEvent e2{core::DelegationId("d1"), "started", "by a1", 2, 20};
  core::DelegationEvent e1{core::DelegationId("d1"), "created", std::nullopt, 1, 10};
  ASSERT_STORED(store().append_delegation_event(e2));
  ASSERT_STORED(store().append_delegation_event(e1));
  EXPECT_EQ(*store().load_delegation_events(), (std::vector<core::DelegationEvent>{e1, e2}));

  core::ViewerThreadState read = viewer("u1", "t2");
  read.last_read_message_id = core::MessageId("m1");
  read.marked_unread = true;
  // Three rows for two users are saved in one call; the empty batch that follows must succeed and
  // change nothing. u1's list comes back by thread, t1 before t2, and excludes u2's row.
  ASSERT_STORED(store().save_viewer_states({read, viewer("u1", "t1", 55), viewer("u2", "t1")}));
  ASSERT_STORED(store().save_viewer_states({}));
  EXPECT_EQ(*store().load_viewer_state(core::UserId("u1")),
            (std::vector<core::ViewerThreadState>{viewer("u1", "t1", 55), read}));
  // A user with no rows gets a successful, empty list rather than an error.
  auto nobody = store().load_viewer_state(core::UserId("nobody"));
  ASSERT_STORED(nobody);
  EXPECT_TRUE(nobody->empty());
}

// One user's row of one thread is the row of the user's whole list; none for
// a pair without one (keys are exact text).
TEST_F(CollaborationStore, OneViewerRowIsTheRowOfTheUsersList) {
  core::ViewerThreadState read = viewer("u1", "t2", 9);
  read.last_read_message_id = core::MessageId("m1");
  read.marked_unread = true;
  ASSERT_STORED(store().save_viewer_states({read, viewer("u1", "t1"), viewer("u2", "t2", 0)}));
  struct Case {
    const char* user;
    const char* thread;
    std::optional<core::ViewerThreadState> expected;
  };
  // The "U1" case shows that keys are compared case-sensitively. "u2"/"t1" and "u1"/"t3" name
  // pairs that have no row at all.
  const Case cases[] = {
      {"u1", "t2", read},
      {"u1", "t1", viewer("u1", "t1")},
      {"u2", "t2", viewer("u2", "t2", 0)},
      {"u2", "t1", std::nullopt},
      {"U1", "t2", std::nullopt},
      {"u1", "t3", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = store().load_viewer_thread_state(core::UserId(c.user), core::ThreadId(c.thread));
    ASSERT_STORED(got);
    EXPECT_EQ(*got, c.expected) << c.user << " " << c.thread;
  }
}

// The newest message of a thread is the last of the snapshot's order (by
// arrival, whatever the creation times say), read without the snapshot.
TEST_F(CollaborationStore, LatestMessageIdFollowsArrivalOrder) {
  ASSERT_STORED(store().save_agent(agent("a1")));
  ASSERT_STORED(store().save_thread(direct_thread("t1", "a1")));
  ASSERT_STORED(store().save_thread(direct_thread("t2", "a1")));
  // A thread with no messages, and later one that does not exist, both give nullopt rather than an
  // error.
  EXPECT_EQ(*store().latest_message_id(core::ThreadId("t1")), std::nullopt);
  ASSERT_STORED(store().append_message(message("m1", "t1", 500)));
  // m2 has the earlier creation time (100 against 500) but arrives second, so it is t1's latest.
  ASSERT_STORED(store().append_message(message("m2", "t1", 100)));
  ASSERT_STORED(store().append_message(message("m3", "t2", 900)));
  EXPECT_EQ(*store().latest_message_id(core::ThreadId("t1")), std::optional<core::MessageId>(core::MessageId("m2")));
  EXPECT_EQ(*store().latest_message_id(core::ThreadId("t2")), std::optional<core::MessageId>(core::MessageId("m3")));
  EXPECT_EQ(*store().latest_message_id(core::ThreadId("none")), std::nullopt);
  // The same answer as the snapshot-based default.
  EXPECT_EQ(*store().core::Store::latest_message_id(core::ThreadId("t1")),
            std::optional<core::MessageId>(core::MessageId("m2")));
}

// The column is signed: instants past its range are kept as the latest one
// instead of failing the save.
TEST_F(CollaborationStore, SnoozesBeyondTheSignedRangeAreClamped) {
  // kMax is the largest signed 64-bit value. kMax + 1 and the all-ones value lie beyond it, and
  // both read back as kMax.
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ULL;
  ASSERT_STORED(store().save_viewer_state(viewer("u1", "t1", kMax)));
  // Clamping holds for the batch save here as well as for the single save above.
  ASSERT_STORED(store().save_viewer_states({viewer("u1", "t2", kMax + 1), viewer("u1", "t3", ~std::uint64_t{0})}));
  EXPECT_EQ(*store().load_viewer_state(core::UserId("u1")),
            (std::vector<core::ViewerThreadState>{viewer("u1", "t1", kMax), viewer("u1", "t2", kMax),
                                                  viewer("u1", "t3", kMax)}));
}

TEST_F(CollaborationStore, ActivityClearsOnlyUntilActivitySnoozesOfTheThread) {
  // Only u-b and u-a on t1 hold the until-activity value 0. u-timed holds a real instant and
  // u-none has no snooze. u-b's row on t2 belongs to another thread.
  core::ViewerThreadState until_activity = viewer("u-b", "t1", 0);
  until_activity.last_read_message_id = core::MessageId("m1");
  ASSERT_STORED(store().save_viewer_states({until_activity, viewer("u-a", "t1", 0), viewer("u-timed", "t1", 5),
                                            viewer("u-none", "t1"), viewer("u-b", "t2", 0)}));

  auto cleared = store().clear_until_activity_snoozes(core::ThreadId("t1"));
  ASSERT_STORED(cleared);
  until_activity.snoozed_until.reset();
  // The returned rows are exactly the cleared ones, ordered by user, with the snooze removed and
  // other fields such as last_read_message_id kept.
  EXPECT_EQ(*cleared, (std::vector<core::ViewerThreadState>{viewer("u-a", "t1"), until_activity}));
  // The sql helper shows NULL as the text "NULL". u-timed keeps 5, and the t2 row keeps 0 because
  // only t1 was cleared.
  EXPECT_EQ(sql("SELECT user_id, thread_id, snoozed_until FROM thread_viewer_state ORDER BY thread_id, user_id"),
            (Rows{{"u-a", "t1", "NULL"},
                  {"u-b", "t1", "NULL"},
                  {"u-none", "t1", "NULL"},
                  {"u-timed", "t1", "5"},
                  {"u-b", "t2", "0"}}));
}

TEST_F(CollaborationStore, ActivityWithoutUntilActivitySnoozesRunsNoUpdate) {
  // A timed snooze (5) is not an until-activity snooze, so there is nothing to clear.
  ASSERT_STORED(store().save_viewer_state(viewer("u1", "t1", 5)));
  // Any update of the table would now fail.
  run("CREATE TRIGGER no_update BEFORE UPDATE ON thread_viewer_state BEGIN SELECT RAISE(ABORT, 'updated'); END");
  // Success under the trigger means no row of the table was updated, not merely that values were
  // left unchanged.
  auto cleared = store().clear_until_activity_snoozes(core::ThreadId("t1"));
  ASSERT_STORED(cleared);
  EXPECT_TRUE(cleared->empty());
}

}  // namespace
}  // namespace jov::store
