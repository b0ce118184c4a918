// The fake agent session, spawned through its factory.
#include "providers/fake.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rt/time.h"
#include "test_util.h"

namespace jov::providers {
namespace {

namespace asio = boost::asio;
namespace cmd = core::provider_command;
namespace ev = core::provider_event;
using test::run_on;

// The fake session streams these two texts as reasoning sections 0 and 1 before it echoes
// anything.
const std::string section0 = "Reading the request and the thread history first. The user wants a short, exact echo.";
const std::string section1 =
    "Checking the transcript for anything that changes the answer. Nothing does, so the echo is next.";

// Only the states these tests expect have names. Any other state prints as its number, so an
// unexpected state still shows up in a mismatch.
std::string state_name(core::TurnState s) {
  switch (s) {
    case core::TurnState::completed:
      return "completed";
    case core::TurnState::cancelled:
      return "cancelled";
    default:
      return fmt::format("state {}", static_cast<int>(s));
  }
}

// One line per event: "text t1 [Echo: ]".
struct Describe {
  // std::visit needs an overload for every event alternative, so a new event kind stops this file
  // from compiling until it is described here.
  std::string operator()(const ev::SessionReady& e) const { return "ready " + e.agent; }
  std::string operator()(const ev::TextDelta& e) const { return fmt::format("text {} [{}]", e.turn_id.str(), e.text); }
  std::string operator()(const ev::ThoughtDelta& e) const {
    return fmt::format("thought {} {} [{}]", e.turn_id.str(), e.section, e.text);
  }
  std::string operator()(const ev::TurnFinished& e) const {
    return fmt::format("finished {} {}", e.turn_id.str(), state_name(e.state));
  }
  std::string operator()(const ev::PermissionRequest&) const { return "permission request"; }
  std::string operator()(const ev::QuietNotice& e) const { return "quiet notice " + e.message; }
  std::string operator()(const ev::Failure& e) const { return "failure " + e.message; }
  std::string operator()(const ev::TurnReturned& e) const { return "returned " + e.reason; }
};

// Section 0 maps to section0, and any other number to section1.
std::string thought(const std::string& turn, int section) {
  return fmt::format("thought {} {} [{}]", turn, section, section == 0 ? section0 : section1);
}
std::string text(const std::string& turn, const std::string& piece) { return fmt::format("text {} [{}]", turn, piece); }
std::string fake_finished(const std::string& turn, const std::string& state) {
  return fmt::format("finished {} {}", turn, state);
}

core::ProviderCommand start_turn(const char* turn, const char* text) {
  return cmd::StartTurn{core::ThreadId("thread-1"), core::TurnId(turn), text, {}};
}
core::ProviderCommand interrupt(const char* turn) { return cmd::Interrupt{core::TurnId(turn)}; }
core::ProviderCommand answer() {
  return cmd::AnswerPermission{core::PermissionId("p1"), core::PermissionDecision::allow_once};
}
core::ProviderCommand shutdown() { return cmd::Shutdown{}; }

struct Session {
  // The owner of the session's task; declared first, so it goes last.
  std::shared_ptr<rt::TaskGroup> group;
  // Resetting this handle lets the session finish its current turn and then close its event queue.
  std::unique_ptr<core::Provider> provider;
  rt::Receiver<core::ProviderEvent> events;
};

// Spawns a fake session for an agent of another kind (the factory serves
// any) into `group`, or into a group of its own.
asio::awaitable<Session> start_session(const char* agent_id, std::shared_ptr<rt::TaskGroup> group = nullptr) {
  // The group is moved into the returned Session, so it outlives the provider and the receiver.
  auto ex = co_await asio::this_coro::executor;
  if (!group) group = std::make_shared<rt::TaskGroup>(ex);
  auto [tx, rx] = rt::channel<core::ProviderEvent>(ex, 64);
  core::AgentRecord agent;
  agent.id = core::AgentId(agent_id);
  agent.kind = core::AgentKind::codex;
  FakeProviderFactory factory(group);
  auto provider = co_await factory.spawn(agent, std::move(tx));
  if (!provider) throw std::runtime_error("spawn failed: " + provider.error().to_string());
  co_return Session{std::move(group), std::move(*provider), std::move(rx)};
}

// The next `n` events, "closed" standing for the end of the queue.
asio::awaitable<std::vector<std::string>> take(rt::Receiver<core::ProviderEvent>& events, std::size_t n) {
  std::vector<std::string> out;
  while (out.size() < n) {
    auto e = co_await events.recv();
    // e is checked before it is dereferenced, so the end of the queue is never visited as an
    // event.
    out.push_back(e ? std::visit(Describe{}, *e) : "closed");
    if (!e) break;
  }
  co_return out;
}

class FakeSessionTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

// Every command is queued at once after the spawn, before any event is read;
// commands are taken only while idle and between pieces, so each case plays
// the same way however the threads are scheduled.
TEST_F(FakeSessionTest, PlaysTheScriptForQueuedCommands) {
  struct Case {
    const char* name;
    std::vector<core::ProviderCommand> commands;
    // Every case expects one more event than it lists, the leading "ready agent-1".
    std::vector<std::string> events;  // after "ready agent-1"
  };
  const std::vector<Case> cases = {
      {"one turn",
       {start_turn("t1", "hello world")},
       {thought("t1", 0), thought("t1", 1), text("t1", "Echo: "), text("t1", "hello "), text("t1", "world"),
        fake_finished("t1", "completed")}},
      {"interrupt while thinking keeps the sections and sends no text",
       {start_turn("t1", "hello world"), interrupt("t1")},
       {thought("t1", 0), thought("t1", 1), fake_finished("t1", "cancelled")}},
      {"commands that concern no running turn change nothing",
       {interrupt("t1"), answer(), start_turn("t1", "hi"), interrupt("t9"), answer(), shutdown(), start_turn("t2", "")},
       {thought("t1", 0), thought("t1", 1), text("t1", "Echo: "), text("t1", "hi"), fake_finished("t1", "completed"),
        thought("t2", 0), thought("t2", 1), text("t2", "Echo: "), fake_finished("t2", "completed")}},
      {"turns started during a turn run after it, in order, and can be interrupted while they wait",
       {start_turn("t1", "hi"), start_turn("t2", "yo"), interrupt("t2"), start_turn("t3", "x")},
       {thought("t1", 0), thought("t1", 1), text("t1", "Echo: "), text("t1", "hi"), fake_finished("t1", "completed"),
        thought("t2", 0), thought("t2", 1), fake_finished("t2", "cancelled"), thought("t3", 0), thought("t3", 1),
        text("t3", "Echo: "), text("t3", "x"), fake_finished("t3", "completed")}},
  };
  for (const auto& c : cases) {
    // Each case gets its own session in a separate run on the runtime, so one case's leftover
    // events can't reach another.
    auto got = run_on(rt_, [](const Case& c) -> asio::awaitable<std::vector<std::string>> {
      Session s = co_await start_session("agent-1");
      for (const auto& command : c.commands) {
        auto sent = co_await s.provider->send(command);
        EXPECT_TRUE(sent) << c.name << ": " << sent.error().to_string();
      }
      // Adds one to the count for the ready event.
      co_return co_await take(s.events, c.events.size() + 1);
    }(c));
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    std::vector<std::string> want = {"ready agent-1"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST_F(FakeSessionTest, InterruptDuringTheEchoStopsThePieces) {
  auto got = run_on(rt_, []() -> asio::awaitable<std::vector<std::string>> {
    Session s = co_await start_session("agent-1");
    EXPECT_TRUE(co_await s.provider->send(start_turn("t1", "one two three four five six seven eight nine ten")));
    // Four events are read first, so the interrupt is sent only after "Echo: " has come and the
    // pieces have started.
    std::vector<std::string> seen = co_await take(s.events, 4);  // ready, two sections, "Echo: "
    EXPECT_TRUE(co_await s.provider->send(interrupt("t1")));
    // Reads one event at a time until the turn finishes or the queue closes, so the count of
    // pieces that slipped through may vary.
    for (;;) {
      auto more = co_await take(s.events, 1);
      seen.push_back(more.front());
      if (more.front().starts_with("finished") || more.front() == "closed") break;
    }
    co_return seen;
  }());
  ASSERT_TRUE(got) << got.error();
  ASSERT_GE(got->size(), 5u);
  EXPECT_EQ((*got)[3], text("t1", "Echo: "));
  EXPECT_EQ(got->back(), fake_finished("t1", "cancelled"));
  // Pieces that were on their way before the interrupt was taken may still
  // come, but not the whole text.
  const std::vector<std::string> pieces = {"one ", "two ",   "three ", "four ", "five ",
                                           "six ", "seven ", "eight ", "nine ", "ten"};
  // Everything except ready, the two sections, "Echo: " and the final event is a piece: 5 fixed
  // events, so 7 events mean 2 pieces.
  const std::size_t after = got->size() - 5;
  ASSERT_LT(after, pieces.size());
  // The pieces that did come must be the first ones, in order.
  for (std::size_t i = 0; i < after; ++i) EXPECT_EQ((*got)[4 + i], text("t1", pieces[i]));
}

TEST_F(FakeSessionTest, SendAfterTheSessionEndedFailsWithChannelClosed) {
  auto got = run_on(rt_, []() -> asio::awaitable<std::pair<std::vector<std::string>, std::string>> {
    Session s = co_await start_session("agent-1");
    EXPECT_TRUE(co_await s.provider->send(shutdown()));
    // The session closes its command queue before its event queue.
    auto seen = co_await take(s.events, 2);
    // The send after the close must fail with the channel-closed error naming the agent.
    auto late = co_await s.provider->send(start_turn("t1", "hi"));
    co_return std::pair{seen, late ? std::string("sent") : late.error().to_string()};
  }());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->first, (std::vector<std::string>{"ready agent-1", "closed"}));
  EXPECT_EQ(got->second, "provider unavailable: provider agent-1 channel closed");
}

TEST_F(FakeSessionTest, DroppingTheHandleEndsTheSessionAfterItsTurn) {
  // running_fake_sessions counts live fake session tasks. The baseline is read first because other
  // tests may leave the count above zero.
  const std::size_t before = running_fake_sessions();
  auto got = run_on(rt_, [before]() -> asio::awaitable<std::vector<std::string>> {
    Session s = co_await start_session("agent-1");
    EXPECT_TRUE(co_await s.provider->send(start_turn("t1", "hi")));
    auto seen = co_await take(s.events, 2);  // ready, first section: the session task runs
    EXPECT_EQ(running_fake_sessions(), before + 1);
    s.provider.reset();
    // At most ten further events are asked for, so the loop ends on "closed" after the turn's
    // remaining events.
    auto rest = co_await take(s.events, 10);
    seen.insert(seen.end(), rest.begin(), rest.end());
    co_return seen;
  }());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<std::string>{"ready agent-1", thought("t1", 0), thought("t1", 1), text("t1", "Echo: "),
                                            text("t1", "hi"), fake_finished("t1", "completed"), "closed"}));
  // The count returns to the baseline once the session task has ended.
  EXPECT_EQ(running_fake_sessions(), before);
}

TEST_F(FakeSessionTest, StoppingTheSessionGroupEndsEverySessionAndRefusesNewOnes) {
  const std::size_t before = running_fake_sessions();
  auto got = run_on(rt_, [before]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    auto group = std::make_shared<rt::TaskGroup>(ex);
    Session busy = co_await start_session("agent-1", group);
    Session idle = co_await start_session("agent-2", group);
    EXPECT_TRUE(co_await busy.provider->send(start_turn("t1", "a long text that takes many steps to echo")));
    auto seen = co_await take(busy.events, 2);  // ready, first section: the turn runs
    EXPECT_EQ(running_fake_sessions(), before + 2);
    // Neither session ends on its own: one plays its turn, the other still
    // has its handle. The stop waits its grace, then cancels both.
    EXPECT_EQ(co_await group->stop(std::chrono::milliseconds(10)), 0u);
    EXPECT_EQ(running_fake_sessions(), before);
    auto rest = co_await take(busy.events, 20);
    seen.insert(seen.end(), rest.begin(), rest.end());
    auto idle_seen = co_await take(idle.events, 2);
    seen.insert(seen.end(), idle_seen.begin(), idle_seen.end());

    // A spawn into the stopped group is refused, and the error is recorded in place of "spawned".
    auto [tx, rx] = rt::channel<core::ProviderEvent>(ex, 64);
    core::AgentRecord agent;
    agent.id = core::AgentId("agent-3");
    auto late = co_await FakeProviderFactory(group).spawn(agent, std::move(tx));
    seen.push_back(late ? std::string("spawned") : late.error().to_string());
    co_return seen;
  }());
  ASSERT_TRUE(got) << got.error();
  // The busy session's queue closes before its turn could finish (a slow
  // machine may let a piece or two through first).
  ASSERT_GE(got->size(), 6u);
  EXPECT_EQ((*got)[0], "ready agent-1");
  EXPECT_EQ((*got)[1], thought("t1", 0));
  // The last four entries are fixed: the busy queue's "closed", the idle session's ready and
  // "closed", and the refused spawn. Any pieces that slipped through sit between the first section
  // and them.
  EXPECT_EQ((*got)[got->size() - 4], "closed");
  // The busy turn must never complete, because the stop cancels it first.
  for (const std::string& e : *got) EXPECT_NE(e, fake_finished("t1", "completed"));
  EXPECT_EQ((*got)[got->size() - 3], "ready agent-2");
  EXPECT_EQ((*got)[got->size() - 2], "closed");
  EXPECT_EQ((*got)[got->size() - 1], "provider unavailable: the daemon is shutting down");
  EXPECT_EQ(running_fake_sessions(), before);
}

TEST_F(FakeSessionTest, ClosedEventQueueStillSpawnsAndEndsTheSessionAtItsFirstEvent) {
  const std::size_t before = running_fake_sessions();
  auto got = run_on(rt_, []() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<core::ProviderEvent>(ex, 64);
    { auto gone = std::move(rx); }
    core::AgentRecord agent;
    agent.id = core::AgentId("agent-2");
    auto group = std::make_shared<rt::TaskGroup>(ex);
    auto provider = co_await FakeProviderFactory(group).spawn(agent, std::move(tx));
    if (!provider) co_return "spawn failed: " + provider.error().to_string();
    EXPECT_TRUE(co_await (*provider)->send(start_turn("t1", "hi")));
    // Commands are accepted until the session notices the closed queue.
    for (;;) {
      // Interrupting t0 concerns no turn, so it only probes whether the command queue is still
      // open. The loop polls every 20 ms until a send fails.
      auto sent = co_await (*provider)->send(interrupt("t0"));
      if (!sent) co_return sent.error().to_string();
      co_await rt::sleep_for(std::chrono::milliseconds(20));
    }
  }());
  ASSERT_TRUE(got) << got.error();
  // Once the session meets the closed event queue, it closes its command queue as well, and sends
  // fail with channel closed.
  EXPECT_EQ(*got, "provider unavailable: provider agent-2 channel closed");
  EXPECT_EQ(running_fake_sessions(), before);
}

// fake_echo_pieces always starts with "Echo: ", then cuts right after each ASCII space and nowhere
// else. Newlines, tabs and U+00A0 don't cut, two spaces give a lone " " piece, and an empty text
// gives only the prefix.
TEST(FakeEchoPiecesTest, CutsAfterEverySpaceOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"hello world", {"Echo: ", "hello ", "world"}},
      {"", {"Echo: "}},
      {"trailing ", {"Echo: ", "trailing "}},
      {"two  spaces", {"Echo: ", "two ", " ", "spaces"}},
      {"line\nbreak\tand tab", {"Echo: ", "line\nbreak\tand ", "tab"}},
      {"{} stays", {"Echo: ", "{} ", "stays"}},
      {"日本 語\u00a0nbsp", {"Echo: ", "日本 ", "語\u00a0nbsp"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fake_echo_pieces(c.text), c.pieces) << c.text;
}

}  // namespace
}  // namespace jov::providers
