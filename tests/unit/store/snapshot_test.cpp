/*
 * Checks the store's read side through the StoreTest fixture: an empty database, the fixed order
 * of each snapshot list, the clamping of negative stored integers, and storage errors for damaged
 * JSON columns. Records go in through the store's save and append calls. run() writes raw SQL to
 * make states those calls are not used for, such as an attachment linked to a missing message or a
 * negative position. dump() captures every row, so the damaged-column test can prove each case
 * restores the database exactly.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace jov::store {
namespace {

using testing::Rows;
using testing::StoreTest;

using SnapshotLoad = StoreTest;

// The error of a result; a success reads as an error of no kind the tests
// expect.
template <class T>
core::CoreError error_of(const core::StoreResult<T>& result) {
  // Success maps to an invalid_input error, so a read that should have failed trips the
  // storage-kind check.
  return result ? core::CoreError::invalid_input("the read succeeded") : result.error();
}

TEST_F(SnapshotLoad, AnEmptyDatabaseGivesEmptyLists) {
  auto snapshot = store().load_snapshot();
  ASSERT_STORED(snapshot);
  // All eight lists are checked, so a loader that invented rows for any of them fails here.
  EXPECT_TRUE(snapshot->agents.empty() && snapshot->threads.empty() && snapshot->folders.empty() &&
              snapshot->messages.empty() && snapshot->turns.empty() && snapshot->thoughts.empty() &&
              snapshot->pending_permissions.empty() && snapshot->providers.empty());
}

TEST_F(SnapshotLoad, RecordsComeBackWholeInTheirFixedOrders) {
  using namespace testing;
  // Providers: by creation time, ties in insertion order.
  core::ProviderRecord p_late = provider("p-late", 50), p_b = provider("p-b", 10), p_a = provider("p-a", 10);
  p_late.models_error = "offline";
  p_late.is_default = true;
  for (const auto& p : {p_late, p_b, p_a}) ASSERT_STORED(store().save_provider(p));

  // Agents: insertion order, whatever their ids.
  core::AgentRecord a2 = agent("a2", "Zed"), a1 = agent("a1", "Ann");
  a2.pinned = true;
  a2.archived_at_ms = 77;
  a1.kind = core::AgentKind::acp;
  // A nested acp config with args and env must come back equal field for field.
  a1.config = core::AgentConfig{core::AgentConfig::Acp{
      .command = "agent", .args = {"--fast"}, .cwd = "/w", .reasoning = {}, .env = {{"K", "v"}}}};
  ASSERT_STORED(store().save_agent(a2));
  ASSERT_STORED(store().save_agent(a1));

  // Threads: by creation time, ties in insertion order; members by position.
  core::ThreadRecord late = direct_thread("t-late", "a1", 900);
  late.description = "about";
  late.pinned = true;
  late.archived_at_ms = 901;
  late.folder_id = core::FolderId("f1");
  late.link_url = "https://example.com";
  late.pinned_message_id = core::MessageId("m1");
  core::ThreadRecord team = team_thread("t-team", {}, 100);
  // Members are saved out of position order, and the loaded thread lists a2 at position 1 before
  // a1 at 2.
  team.members = {core::TeamMemberRecord{core::AgentId("a1"), 2}, core::TeamMemberRecord{core::AgentId("a2"), 1}};
  // t-team and t-a both start at 100, so insertion order puts t-team first, and t-late at 900
  // comes last.
  core::ThreadRecord tie = direct_thread("t-a", "a2", 100);
  for (const auto& t : {late, team, tie}) ASSERT_STORED(store().save_thread(t));

  // Folders: by agent, then position, then insertion.
  core::FolderRecord f_b2 = folder("f-b2", "b", 2), f_a5 = folder("f-a5", "a", 5), f_b1 = folder("f-b1", "b", 1),
                     f_b1_again = folder("f-b1x", "b", 1);
  f_a5.emoji = "x";
  for (const auto& f : {f_b2, f_a5, f_b1, f_b1_again}) ASSERT_STORED(store().save_folder(f));

  // Attachments: x-late and x-early link to m2 (creation order counts), x-free
  // stays unlinked, x-ghost links to a message that is not stored.
  core::AttachmentRecord x_late = attachment("x-late", "t-team", 30), x_early = attachment("x-early", "t-team", 20),
                         x_free = attachment("x-free", "t-team", 10), x_ghost = attachment("x-ghost", "t-team", 5);
  for (const auto& x : {x_late, x_early, x_free, x_ghost}) ASSERT_STORED(store().save_attachment(x));
  // Raw SQL links x-ghost to a message that does not exist, and no loaded message may carry it.
  run("UPDATE attachments SET message_id = 'm-gone' WHERE id = 'x-ghost'");

  // Messages: append order, not creation time.
  core::MessageRecord m2 = message("m2", "t-team", 500), m1 = message("m1", "t-a", 10);
  m2.author = core::Author::agent(core::AgentId("a1"), "Ann");
  m2.turn_id = core::TurnId("u1");
  m2.reply_to_id = core::MessageId("m0");
  // Given newest first here. The loaded m2 lists x-early (20) before x-late (30), each with
  // message_id set to m2, while x-free and x-ghost appear on no message.
  m2.attachments = {x_late, x_early};
  m1.author = core::Author::system();
  ASSERT_STORED(store().append_message(m2));
  ASSERT_STORED(store().append_message(m1));

  // Turns: by start time, ties in insertion order.
  core::TurnRecord u3 = turn("u3", "t-team", core::TurnState::completed, 50, 60),
                   u2 = turn("u2", "t-a", core::TurnState::running, 40),
                   u1 = turn("u1", "t-team", core::TurnState::failed, 50, 55);
  for (const auto& u : {u3, u2, u1}) ASSERT_STORED(store().save_turn(u));

  // Thoughts: one digest per turn, by turn id.
  for (const auto& t : {thought("u3", 0, "a"), thought("u1", 0, "b"), thought("u3", 1, "c"), thought("u3", 7, "d")}) {
    ASSERT_STORED(store().save_thought(t));
  }

  // Permissions: pending only, insertion order.
  for (const auto& p : {permission("p2", "u2", core::PermissionStatus::pending),
                        permission("p0", "u1", core::PermissionStatus::allowed),
                        permission("p1", "u2", core::PermissionStatus::pending),
                        permission("p3", "u1", core::PermissionStatus::denied)}) {
    ASSERT_STORED(store().save_permission(p));
  }

  auto s = store().load_snapshot();
  ASSERT_STORED(s);
  EXPECT_EQ(s->providers, (std::vector<core::ProviderRecord>{p_b, p_a, p_late}));
  EXPECT_EQ(s->agents, (std::vector<core::AgentRecord>{a2, a1}));
  core::ThreadRecord team_loaded = team;
  team_loaded.members = {core::TeamMemberRecord{core::AgentId("a2"), 1},
                         core::TeamMemberRecord{core::AgentId("a1"), 2}};
  EXPECT_EQ(s->threads, (std::vector<core::ThreadRecord>{team_loaded, tie, late}));
  EXPECT_EQ(s->folders, (std::vector<core::FolderRecord>{f_a5, f_b1, f_b1_again, f_b2}));

  ASSERT_EQ(s->messages.size(), 2u);
  x_early.message_id = x_late.message_id = core::MessageId("m2");
  m2.attachments = {x_early, x_late};
  EXPECT_EQ(s->messages[0], m2);
  EXPECT_EQ(s->messages[1], m1);

  EXPECT_EQ(s->turns, (std::vector<core::TurnRecord>{u2, u3, u1}));
  EXPECT_EQ(s->thoughts, (std::vector<core::ThoughtDigest>{{core::TurnId("u1"), 1}, {core::TurnId("u3"), 3}}));
  EXPECT_EQ(s->pending_permissions,
            (std::vector<core::PermissionRecord>{permission("p2", "u2", core::PermissionStatus::pending),
                                                 permission("p1", "u2", core::PermissionStatus::pending)}));
}

TEST_F(SnapshotLoad, NegativeStoredCountsAndPositionsReadAsZero) {
  using namespace testing;
  ASSERT_STORED(store().save_thread(team_thread("t1", {"a1"})));
  ASSERT_STORED(store().save_folder(folder("f1", "a1", 3)));
  ASSERT_STORED(store().save_delivery_cursor(core::ThreadId("t1"), core::AgentId("a1"), 4));
  ASSERT_STORED(
      store().append_delegation_event(core::DelegationEvent{core::DelegationId("d1"), "created", std::nullopt, 1, 9}));
  ASSERT_STORED(store().save_viewer_state(viewer("u1", "t1", 123)));
  // Raw SQL writes negative values into columns the records hold as unsigned. Every loader must
  // read them as 0, so position -5 does not wrap to a huge number, and snoozed_until -4 stays
  // present as 0.
  run("UPDATE team_members SET position = -5; UPDATE thread_folders SET position = -1;"
      "UPDATE delivery_cursors SET cursor = -2; UPDATE delegation_events SET seq = -3;"
      "UPDATE thread_viewer_state SET snoozed_until = -4");

  auto s = store().load_snapshot();
  ASSERT_STORED(s);
  EXPECT_EQ(s->threads.at(0).members.at(0).position, 0u);
  EXPECT_EQ(s->folders.at(0).position, 0u);
  // The standalone loaders clamp the same way as the snapshot.
  EXPECT_EQ(store().load_folders()->at(0).position, 0u);
  EXPECT_EQ(store().load_delivery_cursors()->at(0).count, 0u);
  EXPECT_EQ(store().load_delegation_events()->at(0).seq, 0u);
  EXPECT_EQ(store().load_viewer_state(core::UserId("u1"))->at(0).snoozed_until, std::optional<std::uint64_t>(0));
}

// A damaged JSON text in any document or enumeration column fails the read
// that meets it with a Storage error that names the column.
TEST_F(SnapshotLoad, ADamagedJsonColumnFailsTheReadAndNamesTheColumn) {
  using namespace testing;
  // One row goes into each damaged table, so every UPDATE below changes something and each read
  // meets a damaged value.
  ASSERT_STORED(store().save_agent(agent("a1")));
  ASSERT_STORED(store().save_thread(team_thread("t1", {"a1"})));
  ASSERT_STORED(store().append_message(message("m1", "t1")));
  ASSERT_STORED(store().save_turn(turn("u1", "t1", core::TurnState::running)));
  ASSERT_STORED(store().save_permission(permission("p1", "u1", core::PermissionStatus::pending)));
  ASSERT_STORED(store().save_provider(provider("p1", 1)));
  ASSERT_STORED(store().save_team_batch(batch("t1", 5)));
  ASSERT_STORED(
      store().save_message_attribution(core::MessageAttribution::user(core::MessageId("m1"), core::ThreadId("t1"))));
  ASSERT_STORED(store().save_delegation(core::Delegation{}));

  // Each lambda wraps one loader and turns its result into an error with error_of. Each case names
  // the loader that must meet its column.
  auto snapshot = [](core::Store& s) { return error_of(s.load_snapshot()); };
  auto scope = [](core::Store& s) { return error_of(s.thread_scope(core::ThreadId("t1"))); };
  auto providers = [](core::Store& s) { return error_of(s.load_providers()); };
  auto batches = [](core::Store& s) { return error_of(s.load_team_batches()); };
  auto attributions = [](core::Store& s) { return error_of(s.load_message_attributions()); };
  auto delegations = [](core::Store& s) { return error_of(s.load_delegations()); };
  struct Case {
    std::string column;  // table.column
    std::string damage;  // the stored text
    std::function<core::CoreError(core::Store&)> read;
  };
  // threads.kind appears twice. Bare team is not JSON at all and fails the snapshot, while quoted
  // room is valid JSON but no known kind and fails thread_scope.
  const std::vector<Case> cases = {
      {"agents.kind", "fake", snapshot},
      {"agents.config_json", R"({"kind":"fake")", snapshot},
      {"threads.kind", "team", snapshot},
      {"threads.kind", R"("room")", scope},
      {"messages.author_json", R"({"type":"ghost"})", snapshot},
      {"turns.state", R"("paused")", snapshot},
      {"providers.kind", "[]", snapshot},
      {"providers.config_json", "{}", providers},
      {"providers.models_json", R"({"id":"m1"})", providers},
      {"providers.models_source", R"("guess")", providers},
      {"team_batches.json", R"({"thread_id":"t1"})", batches},
      {"message_attribution.json", "null", attributions},
      {"delegations.json", "{", delegations},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // Splits at the first dot, so agents.config_json gives table agents and column config_json.
    const std::string table = c.column.substr(0, c.column.find('.'));
    const std::string column = c.column.substr(c.column.find('.') + 1);
    const Rows before = dump();
    // Committed, since reads run on the store's own readers, then put back.
    run(fmt::format("CREATE TEMP TABLE kept AS SELECT rowid AS r, {1} AS v FROM {0}; UPDATE {0} SET {1} = '{2}'", table,
                    column, c.damage));
    core::CoreError error = c.read(store());
    EXPECT_EQ(error.kind(), core::CoreError::Kind::storage);
    EXPECT_TRUE(error.detail().starts_with(c.column + ": ")) << error.detail();
    // Puts each row's old value back by rowid from the temporary table, then drops it so the next
    // case can create kept again.
    run(fmt::format("UPDATE {0} SET {1} = (SELECT v FROM kept WHERE r = {0}.rowid); DROP TABLE kept", table, column));
    // An exact match with the earlier dump keeps one case's damage from leaking into the next. The
    // damage text is spliced between single quotes, so no case may contain one.
    EXPECT_EQ(dump(), before);
  }
}

}  // namespace
}  // namespace jov::store
