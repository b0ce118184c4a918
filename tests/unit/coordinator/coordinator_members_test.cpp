// Team member and hold commands on a running coordinator.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "seeded_fixture.h"

namespace jov::coordinator::testing {
namespace {

// Exercises team membership and hold commands on a running coordinator: refusals, adding and
// removing members with renumbering, store failures, and holds that report only what changed.
// `stored_members` reads one thread's members from the store as id@position, and `members_ids`
// flattens an agent list to strings. The Members fixture seeds four agents, teams t and s and a
// direct thread d, then starts the coordinator. Its `hold` helper builds SetHold commands aimed at
// team t. The last test posts a mention, waits for b's scripted session to start a turn, then
// holds b to see the turn interrupted.
std::vector<std::string> stored_members(CoordinatorHarness& h, std::string_view thread) {
  std::vector<std::string> out;
  for (const core::ThreadRecord& t : h.stored().threads) {
    if (t.id.str() != thread) continue;
    for (const core::TeamMemberRecord& m : t.members) out.push_back(fmt::format("{}@{}", m.agent_id, m.position));
  }
  return out;
}

// Keeps the list's order, so comparisons also check the order in which an event names agents.
std::vector<std::string> members_ids(const std::vector<core::AgentId>& list) {
  std::vector<std::string> out;
  for (const core::AgentId& a : list) out.push_back(a.str());
  return out;
}

// Agents a, b, c, z; team t of a and b; team s of c alone; direct thread d.
class Members : public SeededTest {
 protected:
  void SetUp() override {
    seed({.agents = {fake_agent("a", "Na"), fake_agent("b", "Nb"), fake_agent("c", "Nc"), fake_agent("z", "Nz")},
          .threads = {team_thread("t", {"a", "b"}), team_thread("s", {"c"}), direct_thread("d", "a")}});
    h.start();
  }
  // on defaults to holding and all to false; an empty agent list still targets every member, as
  // the first hold step shows.
  core::cross_bot::SetHold hold(std::vector<core::AgentId> agents, bool on = true, bool all = false) {
    return core::cross_bot::SetHold{core::ThreadId("t"), std::move(agents), on, all, person()};
  }
};

TEST_F(Members, RefusalsPublishOneErrorForTheThread) {
  // Unlike the shared refusal table, each case holds a ready-made command, always names a thread
  // and injects no store fault.
  struct Case {
    std::string name;
    core::CrossBotCommand command;
    std::string thread;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"add to an unknown thread", core::cross_bot::AddMember{core::ThreadId("nope"), core::AgentId("c"), person()},
       "nope", "unknown thread: nope"},
      {"add to a direct thread", core::cross_bot::AddMember{core::ThreadId("d"), core::AgentId("c"), person()}, "d",
       "invalid input: not a team"},
      {"add an unknown agent", core::cross_bot::AddMember{core::ThreadId("t"), core::AgentId("zed"), person()}, "t",
       "invalid input: unknown agent zed"},
      {"add a member again", core::cross_bot::AddMember{core::ThreadId("t"), core::AgentId("b"), person()}, "t",
       "invalid input: b is already a member"},
      {"remove from an unknown thread",
       core::cross_bot::RemoveMember{core::ThreadId("nope"), core::AgentId("a"), person()}, "nope",
       "unknown thread: nope"},
      {"remove from a direct thread", core::cross_bot::RemoveMember{core::ThreadId("d"), core::AgentId("a"), person()},
       "d", "invalid input: not a team"},
      {"remove a non-member of a one-member team",
       core::cross_bot::RemoveMember{core::ThreadId("s"), core::AgentId("a"), person()}, "s",
       "invalid input: a is not a member"},
      {"remove the last member", core::cross_bot::RemoveMember{core::ThreadId("s"), core::AgentId("c"), person()}, "s",
       "invalid input: a team needs at least one member"},
      {"hold in an unknown thread", core::cross_bot::SetHold{core::ThreadId("nope"), {}, true, false, person()}, "nope",
       "unknown thread: nope"},
      {"hold in a direct thread", core::cross_bot::SetHold{core::ThreadId("d"), {}, true, false, person()}, "d",
       "invalid input: not a team"},
  };
  // Compared after all cases, so no refusal may change any stored thread.
  const std::vector<core::ThreadRecord> before = h.stored().threads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published p = h.step(c.command);
    EXPECT_EQ(p.errors(), std::vector<std::string>{c.message});
    EXPECT_EQ(p.error_threads(), std::vector<std::optional<core::ThreadId>>{core::ThreadId(c.thread)});
    // The error must be the only core event, and no cross-bot event may appear.
    EXPECT_EQ(p.core.size(), 1u);
    EXPECT_TRUE(p.cross.empty());
  }
  EXPECT_EQ(h.stored().threads, before);
}

TEST_F(Members, AddAppendsAtTheEndAndRemoveRenumbers) {
  Published p = h.step(core::cross_bot::AddMember{core::ThreadId("t"), core::AgentId("c"), person()});
  // A membership change also publishes a core thread_created event next to the cross-bot member
  // event.
  EXPECT_EQ(p.core_types(), std::vector<std::string>{"thread_created"});
  ASSERT_EQ(p.cross_types(), std::vector<std::string>{"member_added"});
  const auto added = p.all_cross<core::cross_bot_event::MemberAdded>().at(0);
  EXPECT_EQ(added.thread_id, core::ThreadId("t"));
  // The new member takes position 2, one past the last of a@0 and b@1.
  EXPECT_EQ(added.member, (core::TeamMemberRecord{core::AgentId("c"), 2}));
  EXPECT_EQ(added.actor, person());
  EXPECT_EQ(stored_members(h, "t"), (std::vector<std::string>{"a@0", "b@1", "c@2"}));

  p = h.step(core::cross_bot::RemoveMember{core::ThreadId("t"), core::AgentId("a"), person()});
  EXPECT_EQ(p.core_types(), std::vector<std::string>{"thread_created"});
  ASSERT_EQ(p.cross_types(), std::vector<std::string>{"member_removed"});
  EXPECT_EQ(p.all_cross<core::cross_bot_event::MemberRemoved>().at(0).agent_id, core::AgentId("a"));
  // Removing a at position 0 renumbers the rest from zero: b@1 and c@2 become b@0 and c@1.
  EXPECT_EQ(stored_members(h, "t"), (std::vector<std::string>{"b@0", "c@1"}));
}

TEST_F(Members, NoMemberEventWhenTheTeamCouldNotBeSaved) {
  // save_thread stays failed for both the add and the remove.
  h.faults->fail_only({"save_thread"});
  Published p = h.step(core::cross_bot::AddMember{core::ThreadId("t"), core::AgentId("c"), person()});
  EXPECT_EQ(p.errors(), std::vector<std::string>{"storage error: injected failure"});
  EXPECT_EQ(p.error_threads(), std::vector<std::optional<core::ThreadId>>{core::ThreadId("t")});
  EXPECT_TRUE(p.cross.empty());
  p = h.step(core::cross_bot::RemoveMember{core::ThreadId("t"), core::AgentId("a"), person()});
  EXPECT_EQ(p.errors(), std::vector<std::string>{"storage error: injected failure"});
  EXPECT_TRUE(p.cross.empty());
  h.faults->heal_all();
  // Neither refused command changed the stored team.
  EXPECT_EQ(stored_members(h, "t"), (std::vector<std::string>{"a@0", "b@1"}));
  // The live team kept its members: the same addition goes through now.
  EXPECT_EQ(h.step(core::cross_bot::AddMember{core::ThreadId("t"), core::AgentId("c"), person()}).cross_types(),
            std::vector<std::string>{"member_added"});
}

TEST_F(Members, HoldAndReleaseListOnlyWhatChanged) {
  Published p = h.step(hold({}));  // no agents: every member
  EXPECT_TRUE(p.core.empty());
  ASSERT_EQ(p.cross_types(), (std::vector<std::string>{"team_held", "queue_changed"}));
  auto held = p.all_cross<core::cross_bot_event::TeamHeld>().at(0);
  // Both members are newly held and listed in team order, a then b.
  EXPECT_EQ(members_ids(held.held), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(held.released.empty());
  EXPECT_EQ(held.actor, person());

  p = h.step(hold({}));  // the same again: nothing new, both events still
  ASSERT_EQ(p.cross_types(), (std::vector<std::string>{"team_held", "queue_changed"}));
  EXPECT_TRUE(p.all_cross<core::cross_bot_event::TeamHeld>().at(0).held.empty());

  p = h.step(hold({core::AgentId("zed"), core::AgentId("b")}, false));  // a non-member is ignored
  // b is released; zed, not a member, adds nothing to either list.
  held = p.all_cross<core::cross_bot_event::TeamHeld>().at(0);
  EXPECT_TRUE(held.held.empty());
  EXPECT_EQ(members_ids(held.released), std::vector<std::string>{"b"});

  p = h.step(hold({core::AgentId("zed")}, false));  // only non-members: nothing changes
  ASSERT_EQ(p.cross_types(), (std::vector<std::string>{"team_held", "queue_changed"}));
  EXPECT_TRUE(p.all_cross<core::cross_bot_event::TeamHeld>().at(0).released.empty());

  // With all=true the named b is ignored and every member is released; only a is listed because b
  // was already released.
  p = h.step(hold({core::AgentId("b")}, false, /*all=*/true));  // all overrides the names
  EXPECT_EQ(members_ids(p.all_cross<core::cross_bot_event::TeamHeld>().at(0).released), std::vector<std::string>{"a"});
}

TEST_F(Members, HoldingAnAnsweringMemberInterruptsAndEndsItsTurn) {
  // The message names Nb and addresses b, which starts b's turn in t.
  h.step(core::cross_bot::PostMessage{
      core::ThreadId("t"), "@Nb please look", {core::AgentId("b")}, false, std::nullopt, {}, person()});
  h.wait_then_settle([&](const Published&) {
    auto* s = h.factory->session_of(core::AgentId("b"));
    return s != nullptr && !s->started_turns().empty();
  });
  auto* session = h.factory->session_of(core::AgentId("b"));
  const core::TurnId turn = session->started_turns().at(0);

  // Holding b while it answers sends one Interrupt to its session and ends its turn as cancelled
  // within the same step, and b is listed as newly held.
  Published p = h.step(hold({core::AgentId("b")}));
  EXPECT_EQ(session->count<core::provider_command::Interrupt>(), 1u);
  auto ended = p.all_core<core::core_event::TurnTerminal>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].turn.id, turn);
  EXPECT_EQ(ended[0].turn.state, core::TurnState::cancelled);
  EXPECT_EQ(members_ids(p.all_cross<core::cross_bot_event::TeamHeld>().at(0).held), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace jov::coordinator::testing
