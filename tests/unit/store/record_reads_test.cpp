// The reads of single records, short lists and the message and turn
// history: each gives exactly what the snapshot holds for the same key, none for an unknown key, and fails on a
// damaged row the way the snapshot does.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace jov::store {
namespace {

using testing::StoreTest;

// Stores records whose save order and timestamps disagree, so each read's ordering can be checked,
// then keeps the full snapshot as the reference.
class RecordReads : public StoreTest {
 protected:
  // Agents, threads of both kinds, messages with and without attachments,
  // turns in every state and two delegations.
  void SetUp() override {
    StoreTest::SetUp();
    using namespace testing;
    // a2 is saved before a1, so insertion order puts a2 first, while the names would put Ann
    // first.
    core::AgentRecord a2 = agent("a2", "Zed"), a1 = agent("a1", "Ann");
    a2.pinned = true;
    a2.archived_at_ms = 77;
    ASSERT_STORED(store().save_agent(a2));
    ASSERT_STORED(store().save_agent(a1));

    core::ThreadRecord team = team_thread("t-team", {}, 100);
    // Positions run against listing order: a2 at 1 sorts before a1 at 2.
    team.members = {core::TeamMemberRecord{core::AgentId("a1"), 2}, core::TeamMemberRecord{core::AgentId("a2"), 1}};
    team.description = "about";
    core::ThreadRecord late = direct_thread("t-late", "a1", 900);
    late.folder_id = core::FolderId("f1");
    late.link_url = "https://example.com";
    late.pinned_message_id = core::MessageId("m1");
    // tie shares t-team's creation time 100 and is saved after it; late, at 900, is saved first
    // yet lists last.
    core::ThreadRecord tie = direct_thread("t-a", "a2", 100);
    for (const auto& t : {late, team, tie}) ASSERT_STORED(store().save_thread(t));

    // Saved newest first. Only x1 and x2 are linked to m1, which reads them back by creation time
    // as x1 (150), x2 (160).
    for (const auto& a :
         {attachment("x2", "t-team", 160), attachment("x1", "t-team", 150), attachment("loose", "t-team", 140)}) {
      ASSERT_STORED(store().save_attachment(a));
    }
    core::MessageRecord m1 = message("m1", "t-team", 200);
    m1.attachments = {attachment("x2", "t-team", 160), attachment("x1", "t-team", 150)};
    core::MessageRecord m2 = message("m2", "t-a", 210);
    m2.reply_to_id = core::MessageId("m1");
    m2.author = core::Author{core::Author::System{}};
    for (const auto& m : {m1, m2}) ASSERT_STORED(store().append_message(m));

    // Start times: done 300, cut 350, wait and tie both 400 with wait saved first, late 500. The
    // live turns are wait, tie and late.
    ASSERT_STORED(store().save_turn(turn("done", "t-team", core::TurnState::completed, 300, 301)));
    ASSERT_STORED(store().save_turn(turn("late", "t-a", core::TurnState::running, 500)));
    ASSERT_STORED(store().save_turn(turn("wait", "t-team", core::TurnState::waiting_permission, 400)));
    ASSERT_STORED(store().save_turn(turn("cut", "t-team", core::TurnState::interrupted, 350, 360)));
    ASSERT_STORED(store().save_turn(turn("tie", "t-late", core::TurnState::running, 400)));

    // d2 is created earlier than d1 but saved after it.
    core::Delegation d1, d2;
    d1.id = core::DelegationId("d1");
    d1.brief = "first";
    d1.created_at_ms = 10;
    d2.id = core::DelegationId("d2");
    d2.brief = "second";
    d2.done_when = "tests pass";
    d2.created_at_ms = 5;
    ASSERT_STORED(store().save_delegation(d1));
    ASSERT_STORED(store().save_delegation(d2));

    auto snap = store().load_snapshot();
    ASSERT_STORED(snap);
    snapshot = std::move(*snap);
  }

  // Taken at the end of SetUp; the reference every test compares against.
  core::WorkspaceSnapshot snapshot;
};

TEST_F(RecordReads, ListsAreTheSnapshotsLists) {
  auto agents = store().load_agents();
  ASSERT_STORED(agents);
  EXPECT_EQ(*agents, snapshot.agents);
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].id, core::AgentId("a2")) << "insertion order";

  auto threads = store().load_threads();
  ASSERT_STORED(threads);
  EXPECT_EQ(*threads, snapshot.threads);
  ASSERT_EQ(threads->size(), 3u);
  EXPECT_EQ((*threads)[0].id, core::ThreadId("t-team")) << "creation time, then insertion";

  // Active turns are the snapshot's live turns in snapshot order: wait before tie on their shared
  // start time 400, then late.
  auto active = store().load_active_turns();
  ASSERT_STORED(active);
  std::vector<core::TurnRecord> live;
  std::copy_if(snapshot.turns.begin(), snapshot.turns.end(), std::back_inserter(live),
               [](const core::TurnRecord& t) { return core::is_live(t.state); });
  EXPECT_EQ(*active, live);
  std::vector<std::string> ids;
  for (const core::TurnRecord& t : *active) ids.push_back(t.id.str());
  EXPECT_EQ(ids, (std::vector<std::string>{"wait", "tie", "late"})) << "start time, then insertion";
}

TEST_F(RecordReads, EachRecordByKeyIsTheSnapshotsRecord) {
  for (const core::AgentRecord& a : snapshot.agents) {
    auto got = store().load_agent(a.id);
    ASSERT_STORED(got);
    EXPECT_EQ(*got, a);
  }
  for (const core::ThreadRecord& t : snapshot.threads) {
    auto got = store().load_thread(t.id);
    ASSERT_STORED(got);
    EXPECT_EQ(*got, t);
  }
  for (const core::MessageRecord& m : snapshot.messages) {
    auto got = store().load_message(m.id);
    ASSERT_STORED(got);
    EXPECT_EQ(*got, m);
  }
  // The linked attachments by creation time; the unlinked one is nobody's.
  auto m1 = store().load_message(core::MessageId("m1"));
  ASSERT_STORED(m1);
  ASSERT_TRUE(m1->has_value());
  ASSERT_EQ((*m1)->attachments.size(), 2u);
  EXPECT_EQ((*m1)->attachments[0].id, core::AttachmentId("x1"));
  auto team = store().load_thread(core::ThreadId("t-team"));
  ASSERT_STORED(team);
  ASSERT_TRUE(team->has_value());
  ASSERT_EQ((*team)->members.size(), 2u);
  EXPECT_EQ((*team)->members[0].agent_id, core::AgentId("a2")) << "members by position";

  // Each delegation in the full list reads back the same by its id.
  auto all = store().load_delegations();
  ASSERT_STORED(all);
  for (const core::Delegation& d : *all) {
    auto got = store().load_delegation(d.id);
    ASSERT_STORED(got);
    EXPECT_EQ(*got, d);
  }
}

// The team threads, an agent's direct threads and a folder's threads: each
// the snapshot's threads of that kind, agent or folder, in the snapshot's
// order (creation time, then insertion), with their members.
TEST_F(RecordReads, NarrowThreadListsAreTheSnapshotsThreadsOfTheirKey) {
  // Three more threads: two at time 50 in folder f1, and t-tied at 900, saved after t-late.
  core::ThreadRecord early = testing::direct_thread("t-early", "a1", 50);
  early.folder_id = core::FolderId("f1");
  core::ThreadRecord second_team = testing::team_thread("t-team2", {"a2"}, 50);
  second_team.folder_id = core::FolderId("f1");
  core::ThreadRecord tied = testing::direct_thread("t-tied", "a1", 900);
  for (const auto& t : {early, second_team, tied}) ASSERT_STORED(store().save_thread(t));
  auto snap = store().load_snapshot();
  ASSERT_STORED(snap);

  const auto ids = [](const std::vector<core::ThreadRecord>& threads) {
    std::vector<std::string> out;
    for (const core::ThreadRecord& t : threads) out.push_back(t.id.str());
    return out;
  };
  // Keeps the matching snapshot threads, in snapshot order.
  const auto of_snapshot = [&](auto keep) {
    std::vector<core::ThreadRecord> out;
    std::copy_if(snap->threads.begin(), snap->threads.end(), std::back_inserter(out), keep);
    return out;
  };
  struct Case {
    const char* name;
    core::StoreResult<std::vector<core::ThreadRecord>> got;
    std::vector<core::ThreadRecord> expected;
    std::vector<std::string> expected_ids;
  };
  const auto direct_of = [&](const char* agent) {
    return of_snapshot([&](const core::ThreadRecord& t) {
      return t.kind == core::ThreadKind::direct && t.direct_agent == core::AgentId(agent);
    });
  };
  // Expected orders: teams t-team2 (50) before t-team (100); a1's direct threads t-early (50),
  // then t-late and t-tied at 900 in save order. The key A1 differs from a1 by case and matches
  // nothing.
  const Case cases[] = {
      {"teams", store().load_team_threads(),
       of_snapshot([](const core::ThreadRecord& t) { return t.kind == core::ThreadKind::team; }),
       {"t-team2", "t-team"}},
      {"a1", store().load_direct_threads(core::AgentId("a1")), direct_of("a1"), {"t-early", "t-late", "t-tied"}},
      {"a2", store().load_direct_threads(core::AgentId("a2")), direct_of("a2"), {"t-a"}},
      {"unknown agent", store().load_direct_threads(core::AgentId("A1")), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_STORED(c.got);
    EXPECT_EQ(*c.got, c.expected);
    EXPECT_EQ(ids(*c.got), c.expected_ids);
  }
  // Index 1 is t-team, whose two members load with it.
  ASSERT_EQ((*store().load_team_threads())[1].members.size(), 2u) << "members come with their team";

  struct FolderCase {
    const char* folder;
    std::vector<std::string> ids;
  };
  // f1 holds t-early and t-team2 at 50 in save order, then t-late at 900; f2 holds nothing and
  // gives an empty list.
  const FolderCase folders[] = {{"f1", {"t-early", "t-team2", "t-late"}}, {"f2", {}}};
  for (const FolderCase& c : folders) {
    auto got = store().load_folder_thread_ids(core::FolderId(c.folder));
    ASSERT_STORED(got);
    std::vector<std::string> filed;
    for (const core::ThreadId& id : *got) filed.push_back(id.str());
    EXPECT_EQ(filed, c.ids) << c.folder;
  }
}

TEST_F(RecordReads, UnknownKeysGiveNothing) {
  // Keys are exact text: neither case nor spaces are folded.
  EXPECT_EQ(store().load_agent(core::AgentId("A1")).value(), std::nullopt);
  EXPECT_EQ(store().load_thread(core::ThreadId("t-team ")).value(), std::nullopt);
  // x1 is an attachment id, so no message matches it.
  EXPECT_EQ(store().load_message(core::MessageId("x1")).value(), std::nullopt);
  EXPECT_EQ(store().load_delegation(core::DelegationId("d3")).value(), std::nullopt);
}

TEST_F(RecordReads, DeletedRecordsAreGone) {
  // Deleting the thread also takes its messages and turns.
  ASSERT_STORED(store().delete_thread(core::ThreadId("t-team")));
  EXPECT_EQ(store().load_thread(core::ThreadId("t-team")).value(), std::nullopt);
  EXPECT_EQ(store().load_message(core::MessageId("m1")).value(), std::nullopt);
  auto active = store().load_active_turns();
  ASSERT_STORED(active);
  // Of the three live turns only wait belongs to t-team; tie and late remain.
  EXPECT_EQ(active->size(), 2u) << "the team's waiting turn went with it";
}

// A damaged column fails the single read as it fails the snapshot, naming
// the column.
TEST_F(RecordReads, DamagedRowsFailNamingTheColumn) {
  // Four kinds of damage: truncated JSON, an unterminated JSON string, text that is not JSON, and
  // a JSON array.
  run(R"(UPDATE agents SET config_json = '{"kind":' WHERE id = 'a1')");
  run(R"(UPDATE threads SET kind = '"room' WHERE id = 't-a')");
  run(R"(UPDATE messages SET author_json = 'x' WHERE id = 'm2')");
  run(R"(UPDATE delegations SET json = '[]' WHERE id = 'd1')");
  // Gives the error text, or a marker without any column name when the read succeeded.
  const auto text = [](const auto& result) { return result ? std::string("<succeeded>") : result.error().to_string(); };
  EXPECT_NE(text(store().load_agent(core::AgentId("a1"))).find("agents.config_json"), std::string::npos);
  // The list read fails too, since it contains the damaged agent.
  EXPECT_NE(text(store().load_agents()).find("agents.config_json"), std::string::npos);
  EXPECT_NE(text(store().load_thread(core::ThreadId("t-a"))).find("threads.kind"), std::string::npos);
  EXPECT_NE(text(store().load_threads()).find("threads.kind"), std::string::npos);
  EXPECT_NE(text(store().load_message(core::MessageId("m2"))).find("messages.author_json"), std::string::npos);
  EXPECT_NE(text(store().load_delegation(core::DelegationId("d1"))).find("delegations.json"), std::string::npos);
  // The undamaged neighbours still read.
  EXPECT_TRUE(store().load_agent(core::AgentId("a2")));
  EXPECT_TRUE(store().load_thread(core::ThreadId("t-team")));
  EXPECT_TRUE(store().load_message(core::MessageId("m1")));
}

TEST_F(RecordReads, HistoryListsAreTheSnapshotsLists) {
  auto messages = store().load_messages();
  ASSERT_STORED(messages);
  EXPECT_EQ(*messages, snapshot.messages);
  auto turns = store().load_turns();
  ASSERT_STORED(turns);
  EXPECT_EQ(*turns, snapshot.turns);
  ASSERT_EQ(turns->size(), 5u);
  // done starts at 300, the earliest of the five.
  EXPECT_EQ(turns->front().id, core::TurnId("done")) << "start time, then insertion";
}

// A thread's tail from an offset: the thread's messages in append order,
// each the snapshot's record with its own attachments only.
TEST_F(RecordReads, AThreadsTailStartsAtTheOffset) {
  // m3 and m5 join t-team after m1, and m4 joins t-a after m2; x5 is saved before m5 links it.
  ASSERT_STORED(store().append_message(testing::message("m3", "t-team", 220)));
  ASSERT_STORED(store().append_message(testing::message("m4", "t-a", 230)));
  ASSERT_STORED(store().save_attachment(testing::attachment("x5", "t-team", 235)));
  core::MessageRecord m5 = testing::message("m5", "t-team", 240);
  m5.attachments = {testing::attachment("x5", "t-team", 235)};
  ASSERT_STORED(store().append_message(m5));
  auto snap = store().load_snapshot();
  ASSERT_STORED(snap);
  std::map<std::string, core::MessageRecord> whole;
  for (const core::MessageRecord& m : snap->messages) whole.emplace(m.id.str(), m);

  struct Case {
    const char* thread;
    std::uint64_t skip;
    std::vector<std::string> ids;
  };
  // The offset counts only the thread's own messages in append order. Skipping three or more of
  // t-team's three leaves none, and t-late and the unknown thread have none.
  const Case cases[] = {
      {"t-team", 0, {"m1", "m3", "m5"}},
      {"t-team", 1, {"m3", "m5"}},
      {"t-team", 2, {"m5"}},
      {"t-team", 3, {}},
      {"t-team", 1000, {}},
      {"t-a", 1, {"m4"}},
      {"t-late", 0, {}},
      {"nope", 0, {}},
  };
  for (const Case& c : cases) {
    auto tail = store().load_thread_messages(core::ThreadId(c.thread), c.skip);
    ASSERT_STORED(tail);
    std::vector<std::string> ids;
    for (const core::MessageRecord& m : *tail) {
      ids.push_back(m.id.str());
      // Each tail message must equal its snapshot record, attachments included.
      EXPECT_EQ(m, whole.at(m.id.str())) << c.thread << " from " << c.skip;
    }
    EXPECT_EQ(ids, c.ids) << c.thread << " from " << c.skip;
  }
  auto from_m3 = store().load_thread_messages(core::ThreadId("t-team"), 1);
  ASSERT_STORED(from_m3);
  ASSERT_EQ(from_m3->size(), 2u);
  EXPECT_TRUE((*from_m3)[0].attachments.empty()) << "m1's attachments stay with m1";
  ASSERT_EQ((*from_m3)[1].attachments.size(), 1u);
  EXPECT_EQ((*from_m3)[1].attachments[0].id, core::AttachmentId("x5"));

  // Only m5 is damaged; a tail from offset 2 starts at m5, so it must fail naming the column.
  run(R"(UPDATE messages SET author_json = 'x' WHERE id = 'm5')");
  auto damaged = store().load_thread_messages(core::ThreadId("t-team"), 2);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().to_string().find("messages.author_json"), std::string::npos);
}

}  // namespace
}  // namespace jov::store
