// Read state and snooze commands on a running coordinator.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "seeded_fixture.h"
#include "core/clock.h"

namespace jov::coordinator::testing {
namespace {

// Builds the viewer state of user u1 for a thread. A nullopt last_read leaves the mark unset. The
// tests use a snooze of 0 for an until-activity snooze, as the SetSnooze test shows.
core::ViewerThreadState state(std::string_view thread, std::optional<std::string_view> last_read, bool unread,
                              std::optional<std::uint64_t> snoozed) {
  core::ViewerThreadState s;
  s.user_id = core::UserId("u1");
  s.thread_id = core::ThreadId(thread);
  if (last_read) s.last_read_message_id = core::MessageId(*last_read);
  s.marked_unread = unread;
  s.snoozed_until = snoozed;
  return s;
}

// Collects the states of every ViewerThreadStateChanged event in order, and checks that each
// event's user matches its state's user.
std::vector<core::ViewerThreadState> published_states(const Published& p) {
  std::vector<core::ViewerThreadState> out;
  for (const auto& e : p.all_cross<core::cross_bot_event::ViewerThreadStateChanged>()) {
    EXPECT_EQ(e.user_id, e.state.user_id);
    out.push_back(e.state);
  }
  return out;
}

// Ada (a) with direct threads d (messages m1, m2) and d2 (none); Bo (b)
// with e; Cy (c) with none; team t.
class ReadState : public SeededTest {
 protected:
  void SetUp() override {
    seed({.agents = {fake_agent("a", "Ada"), fake_agent("b", "Bo"), fake_agent("c", "Cy")},
          .threads = {direct_thread("d", "a"), direct_thread("d2", "a"), direct_thread("e", "b"),
                      team_thread("t", {"a", "b"})},
          .messages = {user_message("m1", "d", "one"), user_message("m2", "d", "two")}});
  }
  // Loads u1's stored viewer states. A load that yields no value reads as an empty list, the same
  // as nothing stored.
  std::vector<core::ViewerThreadState> stored() {
    auto s = h.db().load_viewer_state(core::UserId("u1"));
    return s ? *s : std::vector<core::ViewerThreadState>{};
  }
};

// Reading moves the mark from m1 to the newest message m2 and clears unread, keeping snooze 0.
// Marking unread keeps m2 and the snooze. Threads without messages, or never read, get no mark.
TEST_F(ReadState, ReadMovesTheMarkToTheNewestMessageAndUnreadKeepsItAndTheSnooze) {
  seeded(h.db().save_viewer_state(state("d", "m1", true, 0)));
  h.start();
  Published p = h.step(core::cross_bot::SetReadState{core::ThreadId("d"), person(), true});
  EXPECT_TRUE(p.core.empty());
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("d", "m2", false, 0)});
  p = h.step(core::cross_bot::SetReadState{core::ThreadId("d"), person(), false});
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("d", "m2", true, 0)});
  EXPECT_EQ(stored(), std::vector<core::ViewerThreadState>{state("d", "m2", true, 0)});

  // A thread without messages, never read before.
  p = h.step(core::cross_bot::SetReadState{core::ThreadId("d2"), person(), true});
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("d2", std::nullopt, false, std::nullopt)});
  p = h.step(core::cross_bot::SetReadState{core::ThreadId("t"), person(), false});
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("t", std::nullopt, true, std::nullopt)});
}

// UntilActivity stores 0, Timed stores its instant and Clear stores nullopt; the mark m1 and the
// unread flag survive each change. Thread t starts from a blank state, and the store ends with
// both d and t.
TEST_F(ReadState, SnoozeSetsUntilActivityTimedOrClearAndKeepsTheMarks) {
  seeded(h.db().save_viewer_state(state("d", "m1", true, std::nullopt)));
  h.start();
  Published p = h.step(core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::UntilActivity{}},
                                                  core::ThreadId("d"), person()});
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("d", "m1", true, 0)});
  // An hour ahead, so the instant passes the future check.
  const std::uint64_t later = core::now_ms() + 3'600'000;
  p = h.step(core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::Timed{later}}, core::ThreadId("d"),
                                        person()});
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("d", "m1", true, later)});
  p = h.step(
      core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::Clear{}}, core::ThreadId("d"), person()});
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("d", "m1", true, std::nullopt)});
  // A thread without a stored state starts from a blank one.
  p = h.step(core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::UntilActivity{}}, core::ThreadId("t"),
                                        person()});
  EXPECT_EQ(published_states(p), std::vector<core::ViewerThreadState>{state("t", std::nullopt, false, 0)});
  EXPECT_EQ(stored(), (std::vector<core::ViewerThreadState>{state("d", "m1", true, std::nullopt),
                                                            state("t", std::nullopt, false, 0)}));
}

// Each refusal publishes exactly one error, tied to the given thread or to none, and no cross-bot
// event. After all cases the store still holds only the seeded state. An empty message skips the
// text check; the past-snooze text is checked in its own test.
TEST_F(ReadState, RefusalsWriteNothing) {
  const core::ViewerThreadState kept = state("d", "m1", true, 0);
  seeded(h.db().save_viewer_state(kept));
  h.start();
  // Same user id but on another server; the error names the user.
  const core::UserRef remote{core::ServerId("elsewhere"), core::UserId("u1")};
  struct Case {
    std::string name;
    core::CrossBotCommand command;
    std::optional<std::string> thread;
    std::string message;
    std::set<std::string> failing = {};
  };
  const std::vector<Case> cases = {
      {"read of an unknown thread", core::cross_bot::SetReadState{core::ThreadId("nope"), person(), true}, "nope",
       "unknown thread: nope"},
      {"snooze of an unknown thread",
       core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::Clear{}}, core::ThreadId("nope"), person()},
       "nope", "unknown thread: nope"},
      {"timed snooze in the past",
       core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::Timed{5}}, core::ThreadId("d"), person()},
       "d", ""},
      {"remote viewer of read state", core::cross_bot::SetReadState{core::ThreadId("d"), remote, true}, std::nullopt,
       "remote target unsupported: user:u1"},
      {"remote viewer of a snooze",
       core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::Clear{}}, core::ThreadId("d"), remote},
       std::nullopt, "remote target unsupported: user:u1"},
      {"remote viewer of an agent", core::cross_bot::MarkAgentRead{core::AgentId("a"), remote}, std::nullopt,
       "remote target unsupported: user:u1"},
      {"agent unknown", core::cross_bot::MarkAgentRead{core::AgentId("zed"), person()}, std::nullopt,
       "invalid input: unknown agent zed"},
      {"stored state unreadable on read",
       core::cross_bot::SetReadState{core::ThreadId("d"), person(), false},
       "d",
       "storage error: injected failure",
       {"load_viewer_thread_state"}},
      {"stored state unreadable on snooze",
       core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::Clear{}}, core::ThreadId("d"), person()},
       "d",
       "storage error: injected failure",
       {"load_viewer_thread_state"}},
      {"stored state unreadable for an agent",
       core::cross_bot::MarkAgentRead{core::AgentId("a"), person()},
       std::nullopt,
       "storage error: injected failure",
       {"load_viewer_thread_state"}},
      {"save refused",
       core::cross_bot::SetReadState{core::ThreadId("d"), person(), true},
       "d",
       "storage error: injected failure",
       {"save_viewer_state"}},
      {"batch save refused",
       core::cross_bot::MarkAgentRead{core::AgentId("a"), person()},
       std::nullopt,
       "storage error: injected failure",
       {"save_viewer_states"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing store calls are set for each case and healed right after its step, so no case's
    // failure leaks into the next.
    h.faults->fail_only(c.failing);
    Published p = h.step(c.command);
    h.faults->heal_all();
    ASSERT_EQ(p.errors().size(), 1u);
    if (!c.message.empty()) {
      EXPECT_EQ(p.errors()[0], c.message);
    }
    EXPECT_EQ(p.error_threads()[0], c.thread ? std::optional<core::ThreadId>(core::ThreadId(*c.thread)) : std::nullopt);
    EXPECT_TRUE(p.cross.empty());
  }
  EXPECT_EQ(stored(), std::vector<core::ViewerThreadState>{kept});
}

// A Timed{5} instant is long past. The error gives the rule and the server's current time.
TEST_F(ReadState, PastTimedSnoozeGivesTheRuleText) {
  h.start();
  const std::uint64_t before = core::now_ms();
  Published p = h.step(
      core::cross_bot::SetSnooze{core::SnoozeSetting{core::SnoozeSetting::Timed{5}}, core::ThreadId("d"), person()});
  ASSERT_EQ(p.errors().size(), 1u);
  const std::string prefix = "invalid input: timed snooze instant 5 is not in the future (server now ";
  EXPECT_EQ(p.errors()[0].substr(0, prefix.size()), prefix);
  // std::stoull reads the leading digits after the prefix and stops at the closing parenthesis;
  // the server time must be at least the time taken before the step.
  EXPECT_GE(std::stoull(p.errors()[0].substr(prefix.size())), before);
}

// Only Ada's direct threads are marked. d moves to m2 and keeps its snooze 77, d2 has no messages
// and gets no mark, and the team thread t stays unread and unchanged.
TEST_F(ReadState, MarkAgentReadMarksEachDirectThreadKeepingItsSnooze) {
  seeded(h.db().save_viewer_state(state("d", std::nullopt, true, 77)));
  seeded(h.db().save_viewer_state(state("t", std::nullopt, true, std::nullopt)));
  h.start();
  Published p = h.step(core::cross_bot::MarkAgentRead{core::AgentId("a"), person()});
  EXPECT_TRUE(p.core.empty());
  const std::vector<core::ViewerThreadState> expected = {state("d", "m2", false, 77),
                                                         state("d2", std::nullopt, false, std::nullopt)};
  EXPECT_EQ(published_states(p), expected);
  // The store lists d, d2, then t.
  EXPECT_EQ(stored(), (std::vector<core::ViewerThreadState>{expected[0], expected[1],
                                                            state("t", std::nullopt, true, std::nullopt)}));

  // An agent without direct threads: an empty save, nothing to publish.
  EXPECT_TRUE(h.step(core::cross_bot::MarkAgentRead{core::AgentId("c"), person()}).empty());
}

}  // namespace
}  // namespace jov::coordinator::testing
