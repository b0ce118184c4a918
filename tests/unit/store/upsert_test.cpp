// What a second save of the same key keeps and what it replaces, for every
// operation that saves by key.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.h"
#include "store_fixture.h"

namespace jov::store {
namespace {

using namespace testing;

using SecondSave = StoreTest;

// Each case runs its first save and then its second save on the same key in an emptied store, then
// compares the query's rows. Each expected value shows whether the column kept the first save's
// value or took the second's.
TEST_F(SecondSave, KeepsOrReplacesExactlyTheColumnsOfItsRule) {
  using Op = std::function<core::StoreResult<void>(core::Store&)>;
  // first and second take a Store& so they run against store(); expected is text, as sql() returns
  // it.
  struct Case {
    std::string name;
    Op first;
    Op second;
    std::string query;
    Rows expected;
  };

  // Both share id a1 and differ in every other column, so any column left over from the first save
  // would show.
  core::AgentRecord ann = agent("a1", "Ann");
  core::AgentRecord bea = agent("a1", "Bea");
  bea.pinned = true;
  bea.archived_at_ms = 5;
  bea.kind = core::AgentKind::codex;
  bea.config = core::AgentConfig{core::AgentConfig::Codex{}};

  // The second save changes the member list and the creation time, 999 against 100. The expected
  // 100 and "a3:0,a1:1" show the time kept and the old a2 dropped.
  core::ThreadRecord team = team_thread("t1", {"a1", "a2", "a3"}, 100);
  core::ThreadRecord renamed = team_thread("t1", {"a3", "a1"}, 999);
  renamed.title = "Renamed";
  renamed.folder_id = core::FolderId("f1");

  // moved differs in every field but the id. The expected row keeps t1, a NULL message id and
  // creation time 10, and takes the filename, mime, size and path from the second save. url is not
  // among the eight columns.
  core::AttachmentRecord upload = attachment("x1", "t1", 10);
  core::AttachmentRecord moved = attachment("x1", "t2", 20);
  moved.message_id = core::MessageId("m9");
  moved.filename = "b.png";
  moved.mime = "image/png";
  moved.size_bytes = 9;
  moved.storage_path = "elsewhere";

  // Created 20 against 10; the expected row keeps 10 and takes updated 30.
  core::ProviderRecord first_provider = provider("p1", 10);
  core::ProviderRecord second_provider = provider("p1", 20);
  second_provider.label = "Relabelled";
  second_provider.models_error = "offline";
  second_provider.is_default = true;
  second_provider.updated_at_ms = 30;

  // A second append with a new thread and body; the row stays as first written, with seq 1.
  core::MessageRecord original = message("m1", "t1");
  core::MessageRecord rewritten = message("m1", "t2");
  rewritten.body = "changed";

  // The chained assignment sets both id and root_id to d1. moved_root's json is stored whole
  // although it says d0, while the root_id column stays d1.
  core::Delegation root;
  root.id = root.root_id = core::DelegationId("d1");
  root.created_at_ms = 1;
  core::Delegation moved_root = root;
  moved_root.root_id = core::DelegationId("d0");
  moved_root.parent_id = core::DelegationId("d0");
  moved_root.depth = 2;
  moved_root.created_at_ms = 7;
  moved_root.status = core::DelegationStatus::running;
  moved_root.updated_at_ms = 8;

  // reattributed differs in thread and hop. The thread column stays t1 while the json is the
  // second record's.
  core::MessageAttribution attribution = core::MessageAttribution::user(core::MessageId("m1"), core::ThreadId("t1"));
  core::MessageAttribution reattributed = core::MessageAttribution::user(core::MessageId("m1"), core::ThreadId("t2"));
  reattributed.hop = 3;

  // full sets all three values. The second save, with all three cleared, shows them as NULL, 0 and
  // NULL, so snoozed_until 0 does not survive.
  core::ViewerThreadState full = viewer("u1", "t1", 0);
  full.last_read_message_id = core::MessageId("m1");
  full.marked_unread = true;

  const std::vector<Case> cases = {
      {"save_agent replaces every column", [&](core::Store& s) { return s.save_agent(ann); },
       [&](core::Store& s) { return s.save_agent(bea); },
       "SELECT id, name, pinned, archived_at_ms, kind, config_json FROM agents",
       Rows{{"a1", "Bea", "1", "5", R"("codex")", json::to_text(bea.config)}}},
      {"save_thread keeps created_at_ms and replaces the members", [&](core::Store& s) { return s.save_thread(team); },
       [&](core::Store& s) { return s.save_thread(renamed); },
       "SELECT t.title, t.created_at_ms, t.folder_id, group_concat(m.agent_id || ':' || m.position) "
       "FROM threads t JOIN team_members m ON m.thread_id = t.id",
       Rows{{"Renamed", "100", "f1", "a3:0,a1:1"}}},
      {"save_turn changes only state and end",
       [&](core::Store& s) { return s.save_turn(turn("u1", "t1", core::TurnState::running, 300)); },
       [&](core::Store& s) {
         // Differs in thread, agent, start and state; only the state and the end time 1000 are
         // taken.
         core::TurnRecord other = turn("u1", "t2", core::TurnState::completed, 999, 1000);
         other.agent_id = core::AgentId("a9");
         return s.save_turn(other);
       },
       "SELECT id, thread_id, agent_id, state, started_at_ms, ended_at_ms FROM turns",
       Rows{{"u1", "t1", "a1", R"("completed")", "300", "1000"}}},
      {"save_permission changes only the status",
       [&](core::Store& s) { return s.save_permission(permission("p1", "u1", core::PermissionStatus::pending)); },
       [&](core::Store& s) {
         // A different turn and title; only the status is taken.
         core::PermissionRecord other = permission("p1", "u2", core::PermissionStatus::allowed);
         other.title = "other";
         return s.save_permission(other);
       },
       "SELECT id, turn_id, thread_id, title, status FROM permissions",
       Rows{{"p1", "u1", "t1", "run ls", R"("allowed")"}}},
      {"save_attachment keeps thread, message and creation time",
       [&](core::Store& s) {
         // The records' threads are stored; the rule is about the attachment's columns.
         for (const auto& t : {upload.thread_id, moved.thread_id}) {
           // Both threads are saved before the attachment, and the first failure is returned at
           // once.
           if (auto saved = s.save_thread(team_thread(t.str(), {"a1"})); !saved) return saved;
         }
         return s.save_attachment(upload);
       },
       [&](core::Store& s) { return s.save_attachment(moved); }, "SELECT * FROM attachments",
       Rows{{"x1", "t1", "NULL", "b.png", "image/png", "9", "elsewhere", "10"}}},
      {"save_provider keeps created_at_ms", [&](core::Store& s) { return s.save_provider(first_provider); },
       [&](core::Store& s) { return s.save_provider(second_provider); },
       "SELECT label, models_error, is_default, created_at_ms, updated_at_ms FROM providers",
       Rows{{"Relabelled", "offline", "1", "10", "30"}}},
      {"save_folder keeps its first creation time",
       [&](core::Store& s) {
         // The folder is saved first, then its created_at_ms is forced to 7. The expected 7 shows
         // that the second save left it alone.
         auto saved = s.save_folder(folder("f1", "a1", 1));
         run("UPDATE thread_folders SET created_at_ms = 7");
         return saved;
       },
       [&](core::Store& s) {
         // Agent, position, name and emoji all change, and all of them are taken.
         core::FolderRecord other = folder("f1", "a2", 4);
         other.name = "Home";
         other.emoji = "h";
         return s.save_folder(other);
       },
       "SELECT id, name, position, created_at_ms, agent_id, emoji FROM thread_folders",
       Rows{{"f1", "Home", "4", "7", "a2", "h"}}},
      {"save_thought replaces the section's body",
       [&](core::Store& s) { return s.save_thought(thought("u1", 0, "draft")); },
       [&](core::Store& s) { return s.save_thought(thought("u1", 0, "draft, then more", "t2", "a2")); },
       "SELECT * FROM turn_thoughts", Rows{{"u1", "t2", "a2", "0", "draft, then more", "400"}}},
      {"append_message inserts once", [&](core::Store& s) { return s.append_message(original); },
       [&](core::Store& s) { return s.append_message(rewritten); }, "SELECT seq, id, thread_id, body FROM messages",
       Rows{{"1", "m1", "t1", "hello"}}},
      {"save_team_batch holds the second state", [&](core::Store& s) { return s.save_team_batch(batch("t1", 5)); },
       [&](core::Store& s) {
         // The responder list is cleared, and the stored json shows an empty responders list and
         // updated 6.
         core::TeamBatchState next = batch("t1", 6);
         next.responders.clear();
         return s.save_team_batch(next);
       },
       "SELECT thread_id, json, updated_at_ms FROM team_batches",
       Rows{{"t1", R"({"thread_id":"t1","responders":[],"spoken":[],"queued":["a1"],"origin":null,"updated_at_ms":6})",
             "6"}}},
      {"save_delivery_cursor replaces the count",
       [&](core::Store& s) { return s.save_delivery_cursor(core::ThreadId("t1"), core::AgentId("a1"), 3); },
       [&](core::Store& s) { return s.save_delivery_cursor(core::ThreadId("t1"), core::AgentId("a1"), 8); },
       "SELECT * FROM delivery_cursors", Rows{{"t1", "a1", "8"}}},
      {"save_message_attribution keeps the first thread column",
       [&](core::Store& s) { return s.save_message_attribution(attribution); },
       [&](core::Store& s) { return s.save_message_attribution(reattributed); },
       "SELECT message_id, thread_id, json FROM message_attribution", Rows{{"m1", "t1", json::to_text(reattributed)}}},
      {"save_delegation keeps root, parent, depth and creation time",
       [&](core::Store& s) { return s.save_delegation(root); },
       [&](core::Store& s) { return s.save_delegation(moved_root); },
       "SELECT id, root_id, parent_id, depth, status, json, created_at_ms, updated_at_ms FROM delegations",
       Rows{{"d1", "d1", "NULL", "0", R"("running")", json::to_text(moved_root), "1", "8"}}},
      {"append_delegation_event inserts once per seq",
       [&](core::Store& s) {
         // The fourth field, 4, is the row's first column. The second event reuses it, and the row
         // still holds the first event.
         return s.append_delegation_event(
             core::DelegationEvent{core::DelegationId("d1"), "created", std::nullopt, 4, 10});
       },
       [&](core::Store& s) {
         return s.append_delegation_event(core::DelegationEvent{core::DelegationId("d2"), "other", "x", 4, 11});
       },
       "SELECT * FROM delegation_events", Rows{{"4", "d1", "created", "10", "NULL"}}},
      {"save_viewer_state replaces all three values", [&](core::Store& s) { return s.save_viewer_state(full); },
       [&](core::Store& s) { return s.save_viewer_state(viewer("u1", "t1")); }, "SELECT * FROM thread_viewer_state",
       Rows{{"u1", "t1", "NULL", "0", "NULL"}}},
  };

  // Every table is cleared, and so is sqlite_sequence, which resets AUTOINCREMENT counters so that
  // messages start again at seq 1 in each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run("DELETE FROM agents; DELETE FROM threads; DELETE FROM team_members; DELETE FROM turns;"
        "DELETE FROM permissions; DELETE FROM attachments; DELETE FROM providers; DELETE FROM thread_folders;"
        "DELETE FROM turn_thoughts; DELETE FROM messages; DELETE FROM team_batches; DELETE FROM delivery_cursors;"
        "DELETE FROM message_attribution; DELETE FROM delegations; DELETE FROM delegation_events;"
        "DELETE FROM thread_viewer_state; DELETE FROM sqlite_sequence");
    // EXPECT rather than ASSERT, so a failing case still runs its query and the remaining cases
    // still run.
    EXPECT_STORED(c.first(store()));
    EXPECT_STORED(c.second(store()));
    EXPECT_EQ(sql(c.query), c.expected);
  }
}

}  // namespace
}  // namespace jov::store
