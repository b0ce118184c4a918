// Codex sessions started through CodexProvider against the scripted
// app-server: the order of events, busy turns, turns sent during an
// interrupt, and the end of a session.
#include "providers/codex/factory.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/parse.h"
#include "test_util.h"

namespace jov::providers::codex {
namespace {

namespace asio = boost::asio;
namespace cmd = core::provider_command;
namespace ev = core::provider_event;
using test::run_on;

std::string session_describe(const core::ProviderEvent& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ev::SessionReady>) return "ready " + x.agent;
        if constexpr (std::is_same_v<T, ev::TextDelta>) return fmt::format("text {} [{}]", x.turn_id, x.text);
        if constexpr (std::is_same_v<T, ev::ThoughtDelta>)
          return fmt::format("thought {} {} [{}]", x.turn_id, x.section, x.text);
        if constexpr (std::is_same_v<T, ev::PermissionRequest>) return "permission " + x.permission.title;
        if constexpr (std::is_same_v<T, ev::TurnFinished>)
          return fmt::format("finished {} {}", x.turn_id, static_cast<int>(x.state));
        if constexpr (std::is_same_v<T, ev::QuietNotice>) return "quiet";
        if constexpr (std::is_same_v<T, ev::Failure>) {
          return fmt::format("failure {} [{}]{}", x.turn_id ? x.turn_id->str() : "-", x.message,
                             x.session_ended ? " ended" : "");
        }
        if constexpr (std::is_same_v<T, ev::TurnReturned>) return fmt::format("returned {} [{}]", x.turn_id, x.reason);
      },
      e);
}

std::string session_finished(const char* turn, core::TurnState state) {
  return fmt::format("finished {} {}", turn, static_cast<int>(state));
}

// The events of a turn "last" the scripted app-server plays through for
// `text`, appended to `events`.
void append_last_turn(std::vector<std::string>& events, const std::string& text) {
  for (std::string e : {"thought last 0 [Thinking about it. ]", "thought last 0 [Still thinking.]", "text last [Hi: ]",
                        "thought last 1 [A second thought.]"}) {
    events.push_back(std::move(e));
  }
  events.push_back("text last [" + text + "]");
  events.push_back(session_finished("last", core::TurnState::completed));
}

core::ProviderCommand session_start(const char* turn, const char* text) {
  return cmd::StartTurn{core::ThreadId("th"), core::TurnId(turn), text, {}};
}

// Spawns a session, sends `commands` at once, and collects every event
// until the session's event queue closes (after its handle is dropped, once
// the turn "last" has finished). `later` is sent once an event described as
// `cue` has come.
asio::awaitable<std::vector<std::string>> play(std::vector<core::ProviderCommand> commands,
                                               std::string cue = {},
                                               std::vector<core::ProviderCommand> later = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto sessions = std::make_shared<rt::TaskGroup>(ex);
  CodexProvider factory(sessions);
  core::AgentRecord agent;
  agent.id = core::AgentId("a1");
  agent.kind = core::AgentKind::codex;
  agent.config.value =
      core::AgentConfig::Codex{std::nullopt, "",           std::nullopt,
                               std::nullopt, std::nullopt, std::string(VIZE_TEST_AGENTS_DIR) + "/codex_app_server.py"};
  auto [tx, rx] = rt::channel<core::ProviderEvent>(ex, 64);
  auto provider = co_await factory.spawn(agent, std::move(tx));
  if (!provider) throw std::runtime_error(provider.error().to_string());
  for (auto& c : commands) {
    auto sent = co_await (*provider)->send(std::move(c));
    if (!sent) throw std::runtime_error(sent.error().to_string());
  }
  std::vector<std::string> out;
  bool dropped = false;
  while (auto e = co_await rx.recv()) {
    out.push_back(session_describe(*e));
    if (!cue.empty() && out.back() == cue) {
      for (auto& c : later) {
        auto sent = co_await (*provider)->send(std::move(c));
        if (!sent) throw std::runtime_error(sent.error().to_string());
      }
      later.clear();
    }
    // Ends the session once the last turn asked for has finished.
    if (!dropped && out.back().starts_with("finished last")) {
      provider->reset();
      dropped = true;
    }
  }
  (void)co_await sessions->stop(std::chrono::seconds(6));
  co_return out;
}

class CodexSessionTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

TEST_F(CodexSessionTest, ATurnStreamsItsSectionsAndTextThenEnds) {
  auto out = run_on(rt_, play({session_start("last", "hi")}));
  ASSERT_TRUE(out) << out.error();
  const std::vector<std::string> want = {
      "ready a1",
      "thought last 0 [Thinking about it. ]",
      "thought last 0 [Still thinking.]",
      "text last [Hi: ]",
      "thought last 1 [A second thought.]",
      "text last [hi]",
      session_finished("last", core::TurnState::completed),
  };
  EXPECT_EQ(*out, want);
}

// Two characters outside the BMP, cut between the halves of the second, as
// reasoning and then as the reply, each with a first half alone after it:
// the halves are joined, a delta that is only a held half sends nothing, and
// a half left alone is U+FFFD at the end of its section and of the turn.
TEST_F(CodexSessionTest, CharactersSplitBetweenDeltasAreJoinedAndALoneHalfEndsAsAReplacement) {
  auto out = run_on(rt_, play({session_start("last", "scenario:split=2/2/lone")}));
  ASSERT_TRUE(out) << out.error();
  const std::vector<std::string> want = {
      "ready a1",
      "thought last 0 [\U0001F600]",
      "thought last 0 [\U0001F680]",
      "thought last 0 [\uFFFD]",
      "text last [\U0001F600]",
      "text last [\U0001F680]",
      "text last [\uFFFD]",
      session_finished("last", core::TurnState::completed),
  };
  EXPECT_EQ(*out, want);
}

TEST_F(CodexSessionTest, ATurnDuringAnInterruptEndsTheStoppedOneOtherOverlapsAreBusy) {
  auto out = run_on(rt_, play({session_start("t1", "scenario:silent"), session_start("t2", "x"),
                               cmd::Interrupt{core::TurnId("t1")}, session_start("last", "y")}));
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> want = {
      "ready a1",
      "failure t2 [thread busy: turn t1 is still running; turn/start suppressed]",
      session_finished("t1", core::TurnState::cancelled),
  };
  append_last_turn(want, "y");
  EXPECT_EQ(*out, want);
}

// The methods of the lines the scripted app-server read (CODEX_SCRIPT_LOG),
// each with its "turnId" or first text: "turn/start y",
// "turn/interrupt tu-1".
std::vector<std::string> read_methods(const std::filesystem::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto value = json::parse(line);
    if (!value || value->find("method") == nullptr) continue;
    const std::string method = value->find("method")->as_string();
    const json::Value* params = value->find("params");
    const json::Value* turn = params ? params->find("turnId") : nullptr;
    const json::Value* input = params ? params->find("input") : nullptr;
    if (turn != nullptr && turn->is_string()) {
      out.push_back(method + " " + turn->as_string());
    } else if (input != nullptr && input->is_array() && !input->as_array().empty()) {
      out.push_back(method + " " + input->as_array()[0].find("text")->as_string());
    } else {
      out.push_back(method);
    }
  }
  return out;
}

// A turn sent while the running one is being stopped does not wait for
// Codex to answer the interrupt or end that turn: the stopped turn ends at
// once, cancelled, and the new one's "turn/start" follows the
// "turn/interrupt" on Codex's input, so Codex reads the interrupt first. A
// Stop for that turn in turn interrupts it at Codex, and the turns keep
// their order.
TEST_F(CodexSessionTest, ATurnSentDuringAnInterruptStartsBehindItAtOnce) {
  const auto log = std::filesystem::temp_directory_path() / fmt::format("vize-codex-session-{}.jsonl", ::getpid());
  std::filesystem::remove(log);
  ::setenv("CODEX_SCRIPT_LOG", log.c_str(), 1);
  ::setenv("CODEX_SCRIPT_LATE_INTERRUPT", "never", 1);
  auto out = run_on(rt_, play({session_start("t1", "scenario:silent first"), cmd::Interrupt{core::TurnId("t1")},
                               session_start("t2", "scenario:silent second"), cmd::Interrupt{core::TurnId("t2")},
                               session_start("last", "y")}));
  ::unsetenv("CODEX_SCRIPT_LATE_INTERRUPT");
  ::unsetenv("CODEX_SCRIPT_LOG");
  ASSERT_TRUE(out) << out.error();
  // The two unanswered interrupts time out 3 s after they were sent: on a
  // slow machine that can be before "last" has finished. Their failures are
  // another test's; here only the turns count.
  std::erase_if(*out, [](const std::string& e) { return e.find("[turn/interrupt failed: ") != std::string::npos; });
  std::vector<std::string> want = {
      "ready a1",
      session_finished("t1", core::TurnState::cancelled),
      session_finished("t2", core::TurnState::cancelled),
  };
  append_last_turn(want, "y");
  EXPECT_EQ(*out, want);
  const std::vector<std::string> sent = {
      "initialize",          "initialized",
      "thread/start",        "turn/start scenario:silent first",
      "turn/interrupt tu-1", "turn/start scenario:silent second",
      "turn/interrupt tu-2", "turn/start y",
  };
  EXPECT_EQ(read_methods(log), sent);
  std::filesystem::remove(log);
}

// An app-server that never answers "turn/interrupt": the grace and the
// request's own limit (both 3 s) run out together. The turn is reported
// cancelled, then the interrupt's timeout as a failure naming it (whichever
// timer woke the session first), and one more "turn/interrupt" follows; the
// next turn runs.
TEST_F(CodexSessionTest, AnInterruptNeverAnsweredEndsTheTurnCancelledThenFailsNamingIt) {
  const auto log = std::filesystem::temp_directory_path() / fmt::format("vize-codex-unanswered-{}.jsonl", ::getpid());
  std::filesystem::remove(log);
  ::setenv("CODEX_SCRIPT_LOG", log.c_str(), 1);
  ::setenv("CODEX_SCRIPT_LATE_INTERRUPT", "never", 1);
  const std::string failed = "failure t1 [turn/interrupt failed: timed out after 3s waiting for turn/interrupt]";
  auto out = run_on(rt_, play({session_start("t1", "scenario:silent"), cmd::Interrupt{core::TurnId("t1")}}, failed,
                              {session_start("last", "y")}));
  ::unsetenv("CODEX_SCRIPT_LATE_INTERRUPT");
  ::unsetenv("CODEX_SCRIPT_LOG");
  ASSERT_TRUE(out) << out.error();
  std::vector<std::string> want = {
      "ready a1",
      session_finished("t1", core::TurnState::cancelled),
      failed,
  };
  append_last_turn(want, "y");
  EXPECT_EQ(*out, want);
  const std::vector<std::string> sent = {
      "initialize",          "initialized",         "thread/start", "turn/start scenario:silent",
      "turn/interrupt tu-1", "turn/interrupt tu-1", "turn/start y",
  };
  EXPECT_EQ(read_methods(log), sent);
  std::filesystem::remove(log);
}

// A busy app-server writes what it has in flight before it answers: the
// answers to "turn/start" (behind notifications) and "turn/interrupt"
// (behind the turn's last deltas) reach the session however many frames
// come first, more than its inbound queue holds, and the Stop ends the turn
// without an error.
TEST_F(CodexSessionTest, AnAnswerBehindMoreFramesThanTheQueueHoldsStillComes) {
  for (const int backlog : {1100, 3000}) {
    SCOPED_TRACE(backlog);
    ::setenv("CODEX_SCRIPT_BACKLOG", std::to_string(backlog).c_str(), 1);
    auto out = run_on(rt_, play({session_start("last", "scenario:silent"), cmd::Interrupt{core::TurnId("last")}}));
    ::unsetenv("CODEX_SCRIPT_BACKLOG");
    ASSERT_TRUE(out) << out.error();
    std::vector<std::string> want = {"ready a1"};
    want.insert(want.end(), static_cast<std::size_t>(backlog), "text last [d]");
    want.push_back(session_finished("last", core::TurnState::cancelled));
    EXPECT_EQ(*out, want);
  }
}

TEST_F(CodexSessionTest, ShutdownEndsTheRunningTurnAndFailsTheQueuedOnes) {
  auto out = run_on(rt_, play({session_start("t1", "scenario:silent"), cmd::Shutdown{}, session_start("t2", "x")}));
  ASSERT_TRUE(out) << out.error();
  const std::vector<std::string> want = {
      "ready a1",
      session_finished("t1", core::TurnState::interrupted),
      "failure t2 [codex session ended before this turn could start] ended",
      session_finished("t2", core::TurnState::failed),
  };
  EXPECT_EQ(*out, want);
}

TEST_F(CodexSessionTest, AChildThatDiesEndsTheSessionWithItsStderr) {
  auto out = run_on(rt_, play({session_start("t1", "scenario:die")}));
  ASSERT_TRUE(out) << out.error();
  const std::vector<std::string> want = {
      "ready a1",
      "text t1 [about to ]",
      "failure t1 [codex app-server is gone: exited with status 3 (stderr: scripted app-server "
      "starting\nfatal: scripted crash\nbacktrace: none)] ended",
      session_finished("t1", core::TurnState::failed),
  };
  EXPECT_EQ(*out, want);
}

}  // namespace
}  // namespace jov::providers::codex
