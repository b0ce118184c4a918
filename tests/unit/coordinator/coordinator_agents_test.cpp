// Agent commands on a running coordinator.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "seeded_fixture.h"

namespace jov::coordinator::testing {
namespace {

// Linear search over the stored snapshot's agents; returns a copy of the first match, or nullopt
// when the id is absent, which the deletion tests rely on.
std::optional<core::AgentRecord> stored_agent(CoordinatorHarness& h, std::string_view id) {
  for (core::AgentRecord& a : h.stored().agents) {
    if (a.id.str() == id) return a;
  }
  return std::nullopt;
}

// Names in stored order, used to check that new agents land after the existing ones.
std::vector<std::string> stored_names(CoordinatorHarness& h) {
  std::vector<std::string> out;
  for (const core::AgentRecord& a : h.stored().agents) out.push_back(a.name);
  return out;
}

// Sets only the target id and the acting person; each case then fills in the field it exercises.
core::cross_bot::UpdateAgent agent_update_of(std::string_view id) {
  core::cross_bot::UpdateAgent u;
  u.agent_id = core::AgentId(id);
  u.actor = person();
  return u;
}

class Agents : public SeededTest {
 protected:
  // Cy is archived at instant 5, so only Ada and Bo are visible; once Ada is archived, Bo becomes
  // the last visible agent.
  void SetUp() override {
    core::AgentRecord archived = fake_agent("c", "Cy");
    archived.archived_at_ms = 5;
    seed({.agents = {fake_agent("a", "Ada"), fake_agent("b", "Bo"), archived}});
  }
};

TEST_F(Agents, UpdateAndDuplicateRefusalsPublishOneErrorWithoutThread) {
  h.start();
  const std::vector<RefusalCase> cases = {
      {"update of an unknown agent", [] { return agent_update_of("zed"); }, std::nullopt, "no such agent zed"},
      {"blank name",
       [] {
         auto u = agent_update_of("a");
         u.name = "   ";
         return u;
       },
       std::nullopt, "agent name must not be empty"},
      {"name of 61 characters",
       [] {
         auto u = agent_update_of("a");
         u.name = std::string(61, 'x');
         return u;
       },
       std::nullopt, "agent name must be at most 60 characters"},
      {"another agent's name in another case, after a valid pin",
       [] {
         auto u = agent_update_of("a");
         u.pinned = true;
         // The pin alone is valid, yet the whole update is refused: names are trimmed and compared
         // with ASCII case folded, so " BO " clashes with Bo, and the message quotes the trimmed
         // name.
         u.name = " BO ";
         return u;
       },
       std::nullopt, "an agent named \"BO\" already exists; agent names must be unique"},
      {"configuration on an unknown provider",
       [] {
         auto u = agent_update_of("a");
         u.config = core::AgentConfig{
             core::ManagedAgent{core::ProviderId("px"), "m1", std::nullopt, "/tmp", std::nullopt, std::nullopt}};
         return u;
       },
       std::nullopt, "invalid input: unknown provider px — choose a provider in Settings → Providers"},
      {"update refused by the store",
       [] {
         auto u = agent_update_of("a");
         // A valid update, so only the injected save_agent fault can refuse it.
         u.pinned = true;
         return u;
       },
       std::nullopt,
       "storage error: injected failure",
       {"save_agent"}},
      {"duplicate of an unknown agent",
       [] {
         return core::cross_bot::DuplicateAgent{core::AgentId("zed"), std::nullopt, std::nullopt, person()};
       },
       std::nullopt, "no such agent zed"},
      {"duplicate onto a live id",
       [] {
         // b is a live agent, so an explicitly requested target id must be free.
         return core::cross_bot::DuplicateAgent{core::AgentId("a"), core::AgentId("b"), std::nullopt, person()};
       },
       std::nullopt, "invalid input: agent id b already exists"},
      {"duplicate under a taken name",
       [] {
         // Archived agents still hold their names: Cy is archived, yet "cy" is refused.
         return core::cross_bot::DuplicateAgent{core::AgentId("a"), std::nullopt, "cy", person()};
       },
       std::nullopt, "an agent named \"cy\" already exists; agent names must be unique"},
      {"duplicate refused by the store",
       [] {
         return core::cross_bot::DuplicateAgent{core::AgentId("a"), std::nullopt, std::nullopt, person()};
       },
       std::nullopt,
       "storage error: injected failure",
       {"save_agent"}},
  };
  // Stored agents are compared before and after, so no refusal, not even one reaching save_agent
  // after validation passed, leaves a partial change.
  const std::vector<core::AgentRecord> before = h.stored().agents;
  expect_refusals(h, cases);
  EXPECT_EQ(h.stored().agents, before);
}

TEST_F(Agents, UpdateRenamesPinsAndArchivesOnlyWhileAnotherAgentStaysVisible) {
  h.start();
  auto rename = agent_update_of("a");
  // Trimmed to "ADA" with its case kept; renaming Ada to a case variant of her own name passes
  // because the clash check skips the agent being updated.
  rename.name = "  ADA ";
  rename.pinned = true;
  Published p = h.step(rename);
  EXPECT_TRUE(p.core.empty());
  ASSERT_EQ(p.cross_types(), std::vector<std::string>{"agent_updated"});
  EXPECT_EQ(p.all_cross<core::cross_bot_event::AgentUpdated>().at(0).agent.name, "ADA");
  EXPECT_EQ(stored_agent(h, "a")->name, "ADA");
  EXPECT_TRUE(stored_agent(h, "a")->pinned);

  auto archive = agent_update_of("a");
  archive.archived = true;
  h.step(archive);
  const std::optional<std::uint64_t> first = stored_agent(h, "a")->archived_at_ms;
  ASSERT_TRUE(first.has_value());
  h.step(archive);  // already archived: the instant stays, nothing is checked
  EXPECT_EQ(stored_agent(h, "a")->archived_at_ms, first);

  // Cy and now Ada are archived, so Bo is the only visible agent and archiving him is refused with
  // his archive instant left unset.
  auto last = agent_update_of("b");
  last.archived = true;
  p = h.step(last);
  EXPECT_EQ(p.errors(), std::vector<std::string>{"the last visible agent cannot be archived"});
  EXPECT_EQ(stored_agent(h, "b")->archived_at_ms, std::nullopt);

  // Unarchiving clears the instant back to nullopt rather than keeping the old value.
  auto unarchive = agent_update_of("a");
  unarchive.archived = false;
  h.step(unarchive);
  EXPECT_EQ(stored_agent(h, "a")->archived_at_ms, std::nullopt);
}

TEST_F(Agents, DuplicateCopiesUnderAFreeNameWithoutCopyingTheRest) {
  h.start();
  // With an explicit id and no name, the copy is named "<name> copy" and the published record
  // equals exactly what fake_agent builds for a2 under that name.
  Published p =
      h.step(core::cross_bot::DuplicateAgent{core::AgentId("a"), core::AgentId("a2"), std::nullopt, person()});
  EXPECT_TRUE(p.core.empty());
  ASSERT_EQ(p.cross_types(), std::vector<std::string>{"agent_updated"});
  core::AgentRecord expected = fake_agent("a2", "Ada copy");
  EXPECT_EQ(p.all_cross<core::cross_bot_event::AgentUpdated>().at(0).agent, expected);
  // Without a target id one is generated, and since "Ada copy" is taken the next free name gets
  // the suffix 2.
  p = h.step(core::cross_bot::DuplicateAgent{core::AgentId("a"), std::nullopt, std::nullopt, person()});
  EXPECT_EQ(p.all_cross<core::cross_bot_event::AgentUpdated>().at(0).agent.name, "Ada copy 2");
  // An explicit name is trimmed before use.
  p = h.step(core::cross_bot::DuplicateAgent{core::AgentId("a"), std::nullopt, " Twin ", person()});
  EXPECT_EQ(p.all_cross<core::cross_bot_event::AgentUpdated>().at(0).agent.name, "Twin");
  // Copies are stored after the seeded three in creation order; archived Cy stays in the store.
  EXPECT_EQ(stored_names(h), (std::vector<std::string>{"Ada", "Bo", "Cy", "Ada copy", "Ada copy 2", "Twin"}));
}

TEST_F(Agents, FailedDuplicateLeavesNoWorkspaceBehind) {
  h.start(/*with_workspaces=*/true);
  // With workspaces on, duplicating creates agents/<id> on disk; the save_agent failure must
  // remove that directory again while the source's directory stays.
  h.faults->fail_only({"save_agent"});
  Published p =
      h.step(core::cross_bot::DuplicateAgent{core::AgentId("a"), core::AgentId("a2"), std::nullopt, person()});
  // Healed right after the failing step so the retry with the same id reaches the store and
  // succeeds.
  h.faults->heal_all();
  EXPECT_EQ(p.errors(), std::vector<std::string>{"storage error: injected failure"});
  EXPECT_FALSE(std::filesystem::exists(h.dir() / "agents" / "a2"));
  EXPECT_TRUE(std::filesystem::exists(h.dir() / "agents" / "a"));
  p = h.step(core::cross_bot::DuplicateAgent{core::AgentId("a"), core::AgentId("a2"), std::nullopt, person()});
  EXPECT_EQ(p.cross_types(), std::vector<std::string>{"agent_updated"});
  EXPECT_TRUE(std::filesystem::exists(h.dir() / "agents" / "a2"));
}

// Deletion.

class AgentDeletion : public SeededTest {
 protected:
  // Ada (a) has direct thread d and belongs to teams t (a, b, c) and u (a, b,
  // filed in Ada's folder fa); Bo has direct thread e.
  void SetUp() override {
    core::ThreadRecord u = team_thread("u", {"a", "b"});
    u.folder_id = core::FolderId("fa");
    seed({.agents = {fake_agent("a", "Ada"), fake_agent("b", "Bo"), fake_agent("c", "Cy")},
          .folders = {folder("fa", "a", "Work")},
          .threads = {direct_thread("d", "a"), direct_thread("e", "b"), team_thread("t", {"a", "b", "c"}), u}});
  }
  Published delete_ada() { return h.step(core::cross_bot::DeleteAgent{core::AgentId("a"), person()}); }
  // Runs a person's message until the agent's session has its turn.
  void start_turn(std::string_view thread, std::string body, std::vector<core::AgentId> mentions,
                  const core::AgentId& agent) {
    // Taken before posting so the wait can tell this turn's start from earlier turns of the same
    // agent.
    const std::size_t before = h.factory->started_count(agent);
    h.step(core::cross_bot::PostMessage{
        core::ThreadId(thread), std::move(body), std::move(mentions), false, std::nullopt, {}, person()});
    h.wait_then_settle([&](const Published&) { return h.factory->started_count(agent) > before; });
  }
  // Completes the session's latest turn and waits for a TurnTerminal, so the agent is idle before
  // the next deletion attempt; it assumes start_turn already created the session.
  void finish_turn(const core::AgentId& agent) {
    auto* s = h.factory->session_of(agent);
    s->push(core::provider_event::TurnFinished{s->started_turns().back(), core::TurnState::completed});
    h.wait_then_settle([](const Published& q) { return !q.all_core<core::core_event::TurnTerminal>().empty(); });
  }
};

TEST_F(AgentDeletion, RunningTurnsOfTheAgentOrInItsThreadsBlockIt) {
  h.start();
  EXPECT_EQ(h.step(core::cross_bot::DeleteAgent{core::AgentId("zed"), person()}).errors(),
            std::vector<std::string>{"no such agent zed"});

  start_turn("d", "hello", {}, core::AgentId("a"));
  Published p = delete_ada();
  // Blocking thread ids are listed as a quoted array, and the error is not tied to any thread.
  EXPECT_EQ(p.errors(), std::vector<std::string>{"stop the active turn(s) before deleting this agent: [\"d\"]"});
  EXPECT_EQ(p.error_threads(), std::vector<std::optional<core::ThreadId>>{std::nullopt});
  finish_turn(core::AgentId("a"));

  // Bo answering in team t, which loses Ada, blocks it too.
  start_turn("t", "@Bo hello", {core::AgentId("b")}, core::AgentId("b"));
  EXPECT_EQ(delete_ada().errors(),
            std::vector<std::string>{"stop the active turn(s) before deleting this agent: [\"t\"]"});
  finish_turn(core::AgentId("b"));

  // Bo answering in his own direct thread does not.
  start_turn("e", "hello", {}, core::AgentId("b"));
  // e is Bo's own direct thread and survives Ada's deletion, so his running turn there does not
  // block it and this deletion succeeds.
  EXPECT_TRUE(delete_ada().errors().empty());
}

TEST_F(AgentDeletion, LastMemberOfATeamAndOpenDelegationsBlockIt) {
  // Saved before start so the coordinator loads a team whose only member is Ada.
  seeded(h.db().save_thread(team_thread("solo", {"a"})));
  core::Delegation open;
  open.id = core::DelegationId("dl1");
  open.root_id = open.id;
  // An open delegation that Ada requested from Bo in his direct thread e; the wait after start
  // requires Bo's session to have begun a turn before any deletion is tried.
  open.requester = core::Requester::bot(core::AgentRef::local(core::AgentId("a")), core::ThreadId("d"));
  open.assignee =
      core::Assignee{core::AgentRef::local(core::AgentId("b")),
                     core::DestinationRef{std::nullopt, core::DestinationKind::direct, core::ThreadId("e")}};
  open.brief = "look";
  seeded(h.db().save_delegation(open));
  h.start();
  h.wait_then_settle([&](const Published&) {
    auto* s = h.factory->session_of(core::AgentId("b"));
    return s != nullptr && !s->started_turns().empty();
  });
  // Obstacles surface one at a time: the solo team is reported first, and only after it is deleted
  // does the open delegation refuse the deletion.
  EXPECT_EQ(delete_ada().errors(),
            std::vector<std::string>{"agent is the last member of team(s) [\"solo\"]; delete or add a member first"});
  h.step(core::cross_bot::DeleteThread{core::ThreadId("solo"), person()});
  Published p = delete_ada();
  EXPECT_EQ(p.errors(), std::vector<std::string>{"cancel open delegation(s) before deleting this agent: [\"dl1\"]"});
  // A refused deletion publishes no cross-bot event and keeps Ada stored.
  EXPECT_TRUE(p.cross.empty());
  EXPECT_TRUE(stored_agent(h, "a").has_value());
}

TEST_F(AgentDeletion, RemovesTheAgentItsThreadsAndFoldersAndRenumbersItsTeams) {
  h.start(/*with_workspaces=*/true);
  start_turn("d", "hello", {}, core::AgentId("a"));
  finish_turn(core::AgentId("a"));
  auto* session = h.factory->session_of(core::AgentId("a"));
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(std::filesystem::exists(h.dir() / "agents" / "a"));

  // The first attempt fails in delete_agent; an empty p.cross shows no partial events are
  // published for it.
  h.faults->fail_only({"delete_agent"});
  Published p = delete_ada();
  h.faults->heal_all();
  EXPECT_EQ(p.errors(), std::vector<std::string>{"storage error: injected failure"});
  EXPECT_TRUE(p.cross.empty());

  p = delete_ada();
  EXPECT_TRUE(p.errors().empty());
  std::vector<std::string> order;
  std::size_t queue_changes = 0;
  // queue_changed events are counted apart since their place among the others is not pinned; the
  // rest must arrive in exactly this order, with one thread_updated and team_updated pair per
  // surviving team.
  for (const std::string& type : p.cross_types()) {
    if (type == "queue_changed") {
      ++queue_changes;
    } else {
      order.push_back(type);
    }
  }
  EXPECT_EQ(queue_changes, 3u);  // d, t and u
  EXPECT_EQ(order, (std::vector<std::string>{"folders_changed", "thread_updated", "team_updated", "thread_updated",
                                             "team_updated", "agent_deleted"}));
  EXPECT_TRUE(p.all_cross<core::cross_bot_event::FoldersChanged>().at(0).folders.empty());
  const auto deleted = p.all_cross<core::cross_bot_event::AgentDeleted>().at(0);
  EXPECT_EQ(deleted.agent_id, core::AgentId("a"));
  // Only direct thread d is reported as deleted; teams t and u survive without Ada.
  EXPECT_EQ(deleted.thread_ids, std::vector<core::ThreadId>{core::ThreadId("d")});
  // The deleted agent's session receives exactly one Shutdown, and its workspace directory is
  // removed.
  EXPECT_EQ(session->count<core::provider_command::Shutdown>(), 1u);
  EXPECT_FALSE(std::filesystem::exists(h.dir() / "agents" / "a"));

  const core::WorkspaceSnapshot after = h.stored();
  EXPECT_FALSE(stored_agent(h, "a").has_value());
  EXPECT_TRUE(after.folders.empty());
  std::vector<std::string> threads;
  for (const core::ThreadRecord& t : after.threads) {
    std::string members;
    // Each thread is rendered as id:folder followed by " agent@position" per member, so one
    // comparison checks member removal, renumbering from 0 without gaps, and unfiling.
    for (const core::TeamMemberRecord& m : t.members) members += fmt::format(" {}@{}", m.agent_id, m.position);
    threads.push_back(fmt::format("{}:{}{}", t.id, t.folder_id ? t.folder_id->str() : "-", members));
  }
  EXPECT_EQ(threads, (std::vector<std::string>{"e:-", "t:- b@0 c@1", "u:- b@0"}));
  // The published team events must agree with the store: first member at position 0 and no folder.
  for (const auto& team : p.all_cross<core::cross_bot_event::TeamUpdated>()) {
    EXPECT_EQ(team.thread.members.front().position, 0u);
    EXPECT_EQ(team.thread.folder_id, std::nullopt);  // u was filed in Ada's folder, which is gone
  }
}

}  // namespace
}  // namespace jov::coordinator::testing
