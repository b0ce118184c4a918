// Every operation that writes several rows is one transaction: forced to fail
// half-way (a trigger refuses one of its later rows), it leaves the database
// exactly as it was, and it succeeds once the obstacle is gone.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace jov::store {
namespace {

using namespace testing;

using Op = std::function<core::StoreResult<void>(core::Store&)>;

// Drops the value of a successful result so operations that return data fit Op; an error passes
// through unchanged.
template <class T>
core::StoreResult<void> ignore_value(core::StoreResult<T> result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

using MultiRowWrite = StoreTest;

TEST_F(MultiRowWrite, FailingHalfWayLeavesNothingBehind) {
  struct Case {
    std::string name;
    Op setup;
    std::string refusal;  // WHEN clause and event of the trigger
    Op op;
  };
  const std::vector<Case> cases = {
      {"save_thread", [](core::Store& s) { return s.save_thread(team_thread("t1", {"a1"})); },
       "BEFORE INSERT ON team_members WHEN NEW.position = 1",
       [](core::Store& s) {
         // Resaving t1 replaces its one member with three and renames it. The trigger refuses a
         // member row after the first, so the rename and earlier rows must be undone too.
         core::ThreadRecord t = team_thread("t1", {"a2", "a3", "a4"});
         t.title = "Renamed";
         return s.save_thread(t);
       }},
      {"delete_thread",
       [](core::Store& s) {
         // t1 also has a message and a viewer row, so delete_thread removes several rows, and the
         // trigger refuses the deletion of the thread row itself.
         core::MessageRecord m = message("m1", "t1");
         auto saved = s.save_thread(team_thread("t1", {"a1"}));
         if (saved) saved = s.append_message(m);
         if (saved) saved = s.save_viewer_state(viewer("u1", "t1"));
         return saved;
       },
       "BEFORE DELETE ON threads", [](core::Store& s) { return s.delete_thread(core::ThreadId("t1")); }},
      {"delete_agent",
       [](core::Store& s) {
         // a1 appears in a direct thread, in a team thread with a batch, and in a folder.
         // delete_agent is given the direct thread to drop and the team thread rewritten without
         // a1.
         auto saved = s.save_agent(agent("a1"));
         if (saved) saved = s.save_thread(direct_thread("t-direct", "a1"));
         if (saved) saved = s.save_thread(team_thread("t-team", {"a1", "a2"}));
         if (saved) saved = s.save_team_batch(batch("t-team", 1));
         if (saved) saved = s.save_folder(folder("f1", "a1", 0));
         return saved;
       },
       "BEFORE DELETE ON agents",
       [](core::Store& s) {
         return s.delete_agent(core::AgentId("a1"), {core::ThreadId("t-direct")}, {team_thread("t-team", {"a2"})});
       }},
      {"append_message",
       [](core::Store& s) {
         // Both attachments exist before the message. Appending it updates their rows, and the
         // trigger refuses only x2's update, the later of the two.
         auto saved = s.save_thread(team_thread("t1", {"a1"}));
         if (saved) saved = s.save_attachment(attachment("x1", "t1"));
         if (saved) saved = s.save_attachment(attachment("x2", "t1"));
         return saved;
       },
       "BEFORE UPDATE ON attachments WHEN NEW.id = 'x2'",
       [](core::Store& s) {
         core::MessageRecord m = message("m1", "t1");
         m.attachments = {attachment("x1", "t1"), attachment("x2", "t1")};
         return s.append_message(m);
       }},
      {"save_folders", [](core::Store& s) { return s.save_folder(folder("f1", "a1", 5)); },
       "BEFORE INSERT ON thread_folders WHEN NEW.id = 'f2'",
       [](core::Store& s) {
         // f1 already exists at position 5. save_folders moves it to 0 and inserts f2, whose
         // insert is refused.
         return s.save_folders({folder("f1", "a1", 0), folder("f2", "a1", 1)});
       }},
      {"delete_folder",
       [](core::Store& s) {
         // The thread is filed in f1, so the folder being deleted is not empty.
         core::ThreadRecord t = direct_thread("t1", "a1");
         t.folder_id = core::FolderId("f1");
         auto saved = s.save_folder(folder("f1", "a1", 0));
         if (saved) saved = s.save_thread(t);
         return saved;
       },
       "BEFORE DELETE ON thread_folders", [](core::Store& s) { return s.delete_folder(core::FolderId("f1")); }},
      {"reconcile_interrupted_turns",
       [](core::Store& s) {
         // A running turn with a pending permission gives reconcile a permission row to update,
         // and that update is refused.
         auto saved = s.save_turn(turn("u1", "t1", core::TurnState::running));
         if (saved) saved = s.save_permission(permission("p1", "u1", core::PermissionStatus::pending));
         return saved;
       },
       "BEFORE UPDATE ON permissions", [](core::Store& s) { return ignore_value(s.reconcile_interrupted_turns()); }},
      {"save_viewer_states", [](core::Store& s) { return s.save_viewer_state(viewer("u1", "t1", 0)); },
       "BEFORE INSERT ON thread_viewer_state WHEN NEW.thread_id = 't2'",
       [](core::Store& s) {
         return s.save_viewer_states({viewer("u1", "t1"), viewer("u1", "t2")});
       }},
      {"clear_until_activity_snoozes",
       [](core::Store& s) {
         // Both rows on t1 are snoozed until activity (0). Clearing updates both, and the trigger
         // refuses u2's update.
         return s.save_viewer_states({viewer("u1", "t1", 0), viewer("u2", "t1", 0)});
       },
       "BEFORE UPDATE ON thread_viewer_state WHEN OLD.user_id = 'u2'",
       [](core::Store& s) { return ignore_value(s.clear_until_activity_snoozes(core::ThreadId("t1"))); }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every user table is emptied, not dropped, so each case starts from the same schema with no
    // rows; SQLite's own sqlite_ tables are skipped.
    for (const Row& table : sql("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
      run("DELETE FROM " + table[0]);
    }
    ASSERT_STORED(c.setup(store()));
    // The trigger is made after setup, so setup's writes are not refused. RAISE(ABORT) fails the
    // statement with a message the store must report as a storage error.
    run("CREATE TRIGGER refuse " + c.refusal + " BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
    const Rows before = dump();

    auto failed = c.op(store());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), core::CoreError::storage("forced failure"));
    // Equal dumps show that no row written before the refusal survived: the operation was rolled
    // back as a whole.
    EXPECT_EQ(dump(), before);

    // With the trigger gone the same operation succeeds, so the failure came only from the
    // trigger. The changed dump proves the operation really writes something.
    run("DROP TRIGGER refuse");
    EXPECT_STORED(c.op(store()));
    EXPECT_NE(dump(), before);
  }
}

}  // namespace
}  // namespace jov::store
