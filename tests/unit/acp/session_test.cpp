// ACP sessions started through AcpProviderFactory against the scripted agent
// in tests/agents/acp_agent.py: handshake, turns, permissions, cancels, the
// watchdog, and agents that go away.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acp_test_util.h"
#include "json/parse.h"
#include "providers/acp/factory.h"
#include "rt/time.h"

namespace jov::providers::acp {
namespace {

namespace asio = boost::asio;
namespace cmd = core::provider_command;
namespace ev = core::provider_event;
using namespace std::chrono_literals;
using test::describe;
using test::run_on;

// Processes whose parent is this test process.
int live_children() {
  int n = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  while (auto* e = ::readdir(proc)) {
    std::ifstream stat(fmt::format("/proc/{}/stat", e->d_name));
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++n;
  }
  ::closedir(proc);
  return n;
}

struct Session {
  std::unique_ptr<core::Provider> provider;
  rt::Receiver<core::ProviderEvent> events;

  asio::awaitable<bool> send(core::ProviderCommand command) {
    auto sent = co_await provider->send(std::move(command));
    co_return sent.has_value();
  }
  asio::awaitable<bool> start(const char* turn, const char* text) {
    core::ProviderCommand command = cmd::StartTurn{core::ThreadId("thread-1"), core::TurnId(turn), text, {}};
    co_return co_await send(std::move(command));
  }
  asio::awaitable<bool> interrupt(const char* turn) {
    core::ProviderCommand command = cmd::Interrupt{core::TurnId(turn)};
    co_return co_await send(std::move(command));
  }
  asio::awaitable<bool> answer(core::PermissionId id, core::PermissionDecision d) {
    core::ProviderCommand command = cmd::AnswerPermission{std::move(id), d};
    co_return co_await send(std::move(command));
  }

  // Events until (and with) the first one `stop` accepts, each described;
  // "timeout" at the end when none came within `limit`.
  template <class Stop>
  asio::awaitable<std::vector<std::string>> until(Stop stop, rt::Duration limit = 10s) {
    std::vector<std::string> seen;
    for (;;) {
      auto next = events.recv();
      auto got = co_await rt::timeout(limit, std::move(next));
      if (!got) {
        seen.push_back("timeout");
        co_return seen;
      }
      if (!*got) {
        seen.push_back("closed");
        co_return seen;
      }
      seen.push_back(describe(**got));
      if (stop(**got)) co_return seen;
    }
  }

  asio::awaitable<std::vector<std::string>> until_finished(const char* turn_text, rt::Duration limit = 10s) {
    std::string turn = turn_text;
    return until(
        [turn](const core::ProviderEvent& e) {
          const auto* f = std::get_if<ev::TurnFinished>(&e);
          return f != nullptr && f->turn_id.str() == turn;
        },
        limit);
  }

  asio::awaitable<std::optional<core::PermissionRecord>> next_permission() {
    std::optional<core::PermissionRecord> found;
    auto seen = co_await until([&found](const core::ProviderEvent& e) {
      if (const auto* p = std::get_if<ev::PermissionRequest>(&e)) found = p->permission;
      return found.has_value();
    });
    co_return found;
  }
};

class AcpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("vize-acp-session-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "agent.log").string();
  }
  void TearDown() override {
    for (const char* name :
         {"JOV_ACP_TURN_IDLE_MS", "JOV_ACP_QUIET_NOTICE_MS", "JOV_ACP_QUIET_TICK_MS", "JOV_ACP_WRITE_DEADLINE_MS"}) {
      ::unsetenv(name);
    }
    auto stopped = run_on(rt_, sessions_->stop(2s));
    EXPECT_TRUE(stopped && *stopped == 0);
    // The runtime's stop reaps what its sessions killed; an agent still
    // running after it was left behind by a session.
    factory_.reset();
    sessions_.reset();
    runtime_.reset();
    EXPECT_EQ(live_children(), 0) << "an agent outlived its session";
    std::filesystem::remove_all(dir_);
  }

  core::AgentRecord agent(std::vector<std::string> flags, std::string command = test::python()) {
    std::vector<std::string> args;
    if (command == test::python()) args = {test::agent_script(), "--log", log_};
    for (auto& f : flags) args.push_back(std::move(f));
    core::AgentRecord a;
    a.id = core::AgentId("agent-1");
    a.kind = core::AgentKind::acp;
    a.config = core::AgentConfig{
        core::AgentConfig::Acp{std::move(command), std::move(args), dir_, reasoning_, {{"VIZE_ACP_TEST", "1"}}}};
    return a;
  }

  asio::awaitable<std::expected<Session, core::ProviderError>> open(core::AgentRecord record) {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = rt::channel<core::ProviderEvent>(ex, 64);
    auto spawned = co_await factory_->spawn(record, std::move(tx));
    if (!spawned) co_return std::unexpected(spawned.error());
    co_return Session{std::move(*spawned), std::move(rx)};
  }

  // The methods the agent received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> methods;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (!v) continue;
      const json::Value* m = v->find("method");
      if (m != nullptr && m->is_string()) methods.push_back(m->as_string());
    }
    return methods;
  }
  // How often the agent received `method`, once it has received it `want`
  // times or 5 s have passed: the agent logs a notification some time after
  // the session sent it.
  long received_count(std::string_view method, long want) const {
    long n = 0;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
      const auto methods = received();
      n = std::count(methods.begin(), methods.end(), method);
      if (n >= want || std::chrono::steady_clock::now() > deadline) return n;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Whether the agent has read the refusal of its unknown request ("req-0",
  // -32601): it logs each line as it reads it.
  bool unknown_refused() const {
    for (const auto& line : received_lines()) {
      auto v = json::parse(line);
      if (!v) continue;
      const json::Value* id = v->find("id");
      const json::Value* error = v->find("error");
      const json::Value* code = error != nullptr ? error->find("code") : nullptr;
      if (id && *id == json::Value("req-0") && code && *code == json::Value(-32601)) return true;
    }
    return false;
  }
  std::vector<std::string> received_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static inline int counter_ = 0;
  std::optional<rt::Runtime> runtime_{std::in_place, 3};  // stopped by TearDown
  rt::Runtime& rt_ = *runtime_;
  std::shared_ptr<rt::TaskGroup> sessions_ = std::make_shared<rt::TaskGroup>(rt_.executor());
  // Deadlines no test here means to reach: a real agent (Node) can take
  // seconds to start on a loaded machine. The deadlines' own tests pass theirs.
  std::shared_ptr<AcpProviderFactory> factory_ = std::make_shared<AcpProviderFactory>(
      rt_.executor(), sessions_,
      AcpLimits{std::chrono::seconds(30), std::chrono::seconds(40), std::chrono::seconds(2)});
  std::filesystem::path dir_;
  std::string log_;
  std::optional<core::ReasoningEffort> reasoning_;
};

TEST_F(AcpSessionTest, ATurnStreamsReasoningAndReplyAndTheWantedSettingsAreApplied) {
  reasoning_ = core::ReasoningEffort::create("HIGH");
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({"--config-options", "--model", "GPT-5"});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    auto ready = co_await s->until([](const core::ProviderEvent&) { return true; });
    EXPECT_EQ(ready, (std::vector<std::string>{"ready agent-1"}));
    {
      const bool awaited = co_await s->start("t1", "hello");
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t1");
    EXPECT_EQ(events, (std::vector<std::string>{"thought t1 0 [thinking]", "text t1 [Echo: ]", "text t1 [hello]",
                                                "finished t1 completed"}));
    // Updates for another session and an unknown request change nothing; a
    // line that cannot be read is told to the thread (the turn goes on);
    // tool activity sends no event.
    {
      const bool awaited = co_await s->start("t2", "chatter");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t2");
    EXPECT_EQ(events, (std::vector<std::string>{"failure - [ACP agent sent a line that could not be read (expected "
                                                "value at line 1 column 1): this is not json {]",
                                                "thought t2 0 [thinking]", "text t2 [Echo: ]", "text t2 [chatter]",
                                                "finished t2 completed"}));
    {
      const bool awaited = co_await s->start("t3", "tool");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t3");
    EXPECT_EQ(events.back(), "finished t3 completed");
    // The agent asks its unknown request from a thread of its own, which may
    // send it late; the refusal must reach the agent while the session is
    // open. (The asking thread's own note of the answer may come after the
    // session ended, or never: the agent exits at the end of its input.)
    for (const auto given_up = std::chrono::steady_clock::now() + 30s; !unknown_refused();) {
      if (std::chrono::steady_clock::now() > given_up) break;
      co_await rt::sleep_for(20ms);
    }
  };
  ASSERT_TRUE(run_on(rt_, body()));
  EXPECT_TRUE(unknown_refused()) << "the agent read no refusal of its unknown request, to its id";
  std::vector<std::string> sets;
  for (const auto& line : received_lines()) {
    auto v = json::parse(line);
    if (!v) continue;
    if (const auto* m = v->find("method"); m && m->is_string() && m->as_string() == "session/set_config_option") {
      const auto* p = v->find("params");
      sets.push_back(p->find("configId")->as_string() + "=" + p->find("value")->as_string());
    }
    if (const auto* m = v->find("method"); m && m->is_string() && m->as_string() == "initialize") {
      const auto* p = v->find("params");
      EXPECT_EQ(p->find("protocolVersion")->as_unsigned(), 1u);
      EXPECT_EQ(p->find("clientInfo")->find("name")->as_string(), "jov-acp");
      EXPECT_EQ(p->find("clientInfo")->find("version")->as_string(), "0.0.6");
    }
    if (const auto* m = v->find("method"); m && m->is_string() && m->as_string() == "session/new") {
      EXPECT_EQ(v->find("params")->find("cwd")->as_string(), dir_.string());
    }
  }
  EXPECT_EQ(sets, (std::vector<std::string>{"model=gpt-5", "effort=high"}));
}

// The prompt's answer behind more updates than the session's queue holds
// still comes, after every one of them.
// Two characters outside the BMP, cut between the halves of the second, as
// reasoning and then as the reply, each with a first half alone after it:
// the halves are joined, a chunk that is only a held half sends nothing, and
// a half left alone is U+FFFD at the end of its section and of the turn.
TEST_F(AcpSessionTest, CharactersSplitBetweenChunksAreJoinedAndALoneHalfEndsAsAReplacement) {
  auto body = [&]() -> asio::awaitable<void> {
    auto s = co_await open(agent({}));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    {
      const bool awaited = co_await s->start("t1", "split 2 2 lone");
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t1");
    EXPECT_EQ(events, (std::vector<std::string>{"ready agent-1", "thought t1 0 [\U0001F600]",
                                                "thought t1 0 [\U0001F680]", "thought t1 0 [\uFFFD]",
                                                "text t1 [\U0001F600]", "text t1 [\U0001F680]", "text t1 [\uFFFD]",
                                                "finished t1 completed"}));
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

TEST_F(AcpSessionTest, APromptsAnswerBehindMoreUpdatesThanTheQueueHoldsComesAfterThem) {
  auto body = [&]() -> asio::awaitable<void> {
    auto s = co_await open(agent({}));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    (void)co_await s->until([](const core::ProviderEvent&) { return true; });
    for (const int burst : {1100, 3000}) {
      const std::string turn = fmt::format("t{}", burst);
      const std::string text = fmt::format("burst={}", burst);
      {
        const bool awaited = co_await s->start(turn.c_str(), text.c_str());
        EXPECT_TRUE(awaited);
      }
      auto events = co_await s->until_finished(turn.c_str());
      std::vector<std::string> want(static_cast<std::size_t>(burst), fmt::format("text {} [d]", turn));
      want.push_back(fmt::format("finished {} completed", turn));
      EXPECT_EQ(events, want);
    }
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

TEST_F(AcpSessionTest, PermissionsAreAskedAndAnsweredBothWays) {
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({"--request-id-style", "str"});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    struct Case {
      const char* turn;
      core::PermissionDecision decision;
      const char* reply;
    };
    for (const Case& c : {Case{"t1", core::PermissionDecision::allow_once, "selected once"},
                          Case{"t2", core::PermissionDecision::deny, "selected no"}}) {
      {
        const bool awaited = co_await s->start(c.turn, "permission please");
        EXPECT_TRUE(awaited);
      }
      auto asked = co_await s->next_permission();
      EXPECT_TRUE(asked);
      if (!asked) co_return;
      EXPECT_EQ(asked->title, "Run ls");
      EXPECT_EQ(asked->turn_id.str(), c.turn);
      EXPECT_EQ(asked->thread_id.str(), "thread-1");
      {
        const bool awaited = co_await s->answer(asked->id, c.decision);
        EXPECT_TRUE(awaited);
      }
      auto events = co_await s->until_finished(c.turn);
      EXPECT_EQ(events, (std::vector<std::string>{fmt::format("text {} [{}]", c.turn, c.reply),
                                                  fmt::format("finished {} completed", c.turn)}));
    }
    // An answer for a request that is not pending.
    {
      const bool awaited = co_await s->answer(core::PermissionId("nope"), core::PermissionDecision::allow_once);
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until([](const core::ProviderEvent&) { return true; });
    EXPECT_EQ(events, (std::vector<std::string>{"failure - [ACP permission nope is not pending in this session]"}));
    // A turn interrupted while its permission waits: the agent hears "cancelled".
    {
      const bool awaited = co_await s->start("t3", "permission again");
      EXPECT_TRUE(awaited);
    }
    auto asked = co_await s->next_permission();
    EXPECT_TRUE(asked);
    {
      const bool awaited = co_await s->interrupt("t3");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t3");
    EXPECT_EQ(events, (std::vector<std::string>{"text t3 [cancelled]", "finished t3 cancelled"}));
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

TEST_F(AcpSessionTest, AnApprovalTakesTheStandingOptionOnlyWhenNoOneTimeOneIsOffered) {
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({"--permission-options", "always:allow_always,never:reject_always"});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    {
      const bool awaited = co_await s->start("t1", "permission");
      EXPECT_TRUE(awaited);
    }
    auto asked = co_await s->next_permission();
    EXPECT_TRUE(asked);
    if (!asked) co_return;
    {
      const bool awaited = co_await s->answer(asked->id, core::PermissionDecision::allow_once);
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t1");
    EXPECT_EQ(events.front(), "text t1 [selected always]");
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

TEST_F(AcpSessionTest, InterruptsCancelAndATurnStartedDuringTheCancelWaitsForItUnlessStopped) {
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    (void)co_await s->until([](const core::ProviderEvent& e) { return std::holds_alternative<ev::SessionReady>(e); });
    // An agent that honours session/cancel.
    {
      const bool awaited = co_await s->start("t1", "stall");
      EXPECT_TRUE(awaited);
    }
    // refused: t1 runs
    {
      const bool awaited = co_await s->start("t2", "hello");
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until([](const core::ProviderEvent&) { return true; });
    EXPECT_EQ(events, (std::vector<std::string>{"failure t2 [ACP provider already has an active turn]"}));
    // not the running turn: nothing
    {
      const bool awaited = co_await s->interrupt("other");
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await s->interrupt("t1");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t1");
    EXPECT_EQ(events, (std::vector<std::string>{"finished t1 cancelled"}));

    // An agent that ignores it: the turn ends cancelled after 2 s, and a turn
    // sent meanwhile starts after it instead of being refused.
    const auto before = rt::Clock::now();
    {
      const bool awaited = co_await s->start("t3", "deaf");
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await s->interrupt("t3");
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await s->start("t4", "after");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t4");
    EXPECT_EQ(events, (std::vector<std::string>{"finished t3 cancelled", "thought t4 0 [thinking]", "text t4 [Echo: ]",
                                                "text t4 [after]", "finished t4 completed"}));
    EXPECT_GE(rt::Clock::now() - before, 1900ms);

    // Stopped while it waits behind a cancel: the turn ends cancelled at
    // once and never reaches the agent; the turn after it still waits.
    {
      const bool awaited = co_await s->start("t5", "deaf");
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await s->interrupt("t5");
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await s->start("t6", "never");
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await s->interrupt("t6");
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await s->start("t7", "later");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t7");
    EXPECT_EQ(events, (std::vector<std::string>{"finished t6 cancelled", "finished t5 cancelled",
                                                "thought t7 0 [thinking]", "text t7 [Echo: ]", "text t7 [later]",
                                                "finished t7 completed"}));
  };
  ASSERT_TRUE(run_on(rt_, body()));
  EXPECT_EQ(received_count("session/cancel", 3), 3);
  for (const std::string& line : received_lines()) EXPECT_EQ(line.find("never"), std::string::npos) << line;
}

// The prompt's deadline is the idle limit plus a minute: an idle limit near
// the clock's range (the largest the setting takes included) must not wrap
// it around into one that has already passed.
TEST_F(AcpSessionTest, AnIdleLimitNearTheClocksRangeLetsTurnsRun) {
  for (const char* idle : {"9223372036794", "9223372036854", "18446744073709551615"}) {
    ::setenv("JOV_ACP_TURN_IDLE_MS", idle, 1);
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
      auto record = agent({});
      auto s = co_await open(std::move(record));
      if (!s) co_return std::vector<std::string>{s.error().to_string()};
      (void)co_await s->until([](const core::ProviderEvent& e) { return std::holds_alternative<ev::SessionReady>(e); });
      (void)co_await s->start("t1", "hello");
      co_return co_await s->until_finished("t1");
    };
    auto events = run_on(rt_, body());
    ASSERT_TRUE(events);
    EXPECT_EQ(*events, (std::vector<std::string>{"thought t1 0 [thinking]", "text t1 [Echo: ]", "text t1 [hello]",
                                                 "finished t1 completed"}))
        << idle;
  }
}

TEST_F(AcpSessionTest, AQuietTurnGetsNoticesThenFailsAndTheAgentIsToldToStop) {
  ::setenv("JOV_ACP_TURN_IDLE_MS", "1500", 1);
  ::setenv("JOV_ACP_QUIET_NOTICE_MS", "400", 1);
  ::setenv("JOV_ACP_QUIET_TICK_MS", "400", 1);
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    {
      const bool awaited = co_await s->start("t1", "deaf");
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t1");
    // A notice per tick while quiet (three on an idle machine; a late tick
    // is skipped, not made up), then the failure.
    const auto notices = static_cast<std::size_t>(std::ranges::count(events, std::string("quiet t1")));
    EXPECT_GE(notices, 1u);
    EXPECT_LE(notices, 3u);
    std::vector<std::string> expected{"ready agent-1"};
    expected.insert(expected.end(), notices, "quiet t1");
    expected.insert(expected.end(), {"failure t1 [ACP turn was idle for 1s; failing it]", "finished t1 failed"});
    EXPECT_EQ(events, expected);
    // The next turn starts the moment the failed one is reported; the
    // cancel must reach the agent ahead of its prompt, or it would stop it.
    {
      const bool awaited = co_await s->start("t2", "after");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t2");
    EXPECT_EQ(events.back(), "finished t2 completed");
  };
  ASSERT_TRUE(run_on(rt_, body()));
  EXPECT_EQ(received_count("session/cancel", 1), 1);
  std::vector<std::string> turns;
  for (const std::string& m : received()) {
    if (m == "session/prompt" || m == "session/cancel") turns.push_back(m);
  }
  EXPECT_EQ(turns, (std::vector<std::string>{"session/prompt", "session/cancel", "session/prompt"}));
}

TEST_F(AcpSessionTest, ShutdownEndsTheRunningTurnAsInterrupted) {
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    {
      const bool awaited = co_await s->start("t1", "stall");
      EXPECT_TRUE(awaited);
    }
    core::ProviderCommand stop = cmd::Shutdown{};
    {
      const bool awaited = co_await s->send(std::move(stop));
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t1");
    EXPECT_EQ(events.back(), "finished t1 interrupted");
    // The session is gone once the agent has been released.
    events = co_await s->until([](const core::ProviderEvent&) { return false; });
    EXPECT_EQ(events, (std::vector<std::string>{"closed"}));
    {
      const bool awaited = co_await s->start("t2", "late");
      EXPECT_FALSE(awaited);
    }
  };
  ASSERT_TRUE(run_on(rt_, body()));
  EXPECT_EQ(received_count("session/cancel", 1), 1);
}

TEST_F(AcpSessionTest, AnAgentThatGoesAwayEndsTheSessionAndSaysSo) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    const char* text;               // empty: no turn
    std::vector<std::string> tail;  // the last events
  };
  const std::vector<Case> cases = {
      {"exits while idle",
       {"--exit-idle-after-ms", "300"},
       "",
       {"failure - ended [ACP agent exited with status 0; the session was closed; stderr: scripted agent: leaving "
        "while idle]"}},
  };
  for (const auto& c : cases) {
    auto body = [&]() -> asio::awaitable<void> {
      auto record = agent(c.flags);
      auto s = co_await open(std::move(record));
      EXPECT_TRUE(s) << c.name;
      if (!s) co_return;
      if (*c.text != '\0') {
        {
          const bool awaited = co_await s->start("t1", c.text);
          EXPECT_TRUE(awaited);
        }
      }
      auto events = co_await s->until([](const core::ProviderEvent& e) {
        const auto* f = std::get_if<ev::Failure>(&e);
        return f != nullptr && f->session_ended && !f->turn_id;
      });
      EXPECT_GE(events.size(), c.tail.size()) << c.name;
      EXPECT_EQ(std::vector<std::string>(events.end() - std::min(events.size(), c.tail.size()), events.end()), c.tail)
          << c.name << ": " << fmt::format("{}", fmt::join(events, " | "));
    };
    ASSERT_TRUE(run_on(rt_, body())) << c.name;
  }
}

// An agent that asks and asks and reads none of the answers: the answers
// waiting for it are bounded (16 MiB), and once one more would pass the
// bound the session ends, saying why. No write deadline can end it first:
// the agent's 20 MB of answers (each echoes its request's kilobyte id)
// are more than the bound, and only the bound ends the turn.
TEST_F(AcpSessionTest, AnAgentThatAsksWithoutReadingTheAnswersEndsTheSessionAndSaysWhy) {
  ::setenv("JOV_ACP_WRITE_DEADLINE_MS", "3600000", 1);
  auto body = [&]() -> asio::awaitable<void> {
    auto s = co_await open(agent({}));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    {
      const bool awaited = co_await s->start("t1", "asks=20000/1000");
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t1", 60s);
    EXPECT_GE(events.size(), 2u);
    if (events.size() < 2) co_return;
    const std::string& failed = events[events.size() - 2];
    EXPECT_TRUE(failed.starts_with("failure t1 ended [ACP session/prompt failed: ACP agent sent ") &&
                failed.ends_with(" requests without reading our answers]"))
        << failed;
    EXPECT_EQ(events.back(), "finished t1 failed");
  };
  ASSERT_TRUE(run_on(rt_, body(), 90s));
}

TEST_F(AcpSessionTest, AnAgentThatDiesMidTurnFailsTheTurnAndEndsTheSession) {
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({"--bad-stderr"});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    // stderr full of bad bytes: still fine
    {
      const bool awaited = co_await s->start("t1", "hello");
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t1");
    EXPECT_EQ(events.back(), "finished t1 completed");
    {
      const bool awaited = co_await s->start("t2", "die");
      EXPECT_TRUE(awaited);
    }
    events = co_await s->until_finished("t2");
    // How it ended, then the end of its stderr (the bad lines, replaced).
    EXPECT_EQ(events.size(), 3u);
    if (events.size() == 3) {
      EXPECT_EQ(events[0], "text t2 [about to go]");
      EXPECT_TRUE(events[1].starts_with(
          "failure t2 ended [ACP agent exited with status 3 before the turn finished; stderr: bad "))
          << events[1];
      EXPECT_TRUE(events[1].ends_with("byte line 29\nscripted agent: dying mid-turn]")) << events[1];
      EXPECT_EQ(events[2], "finished t2 failed");
    }
    events = co_await s->until([](const core::ProviderEvent&) { return false; });
    EXPECT_EQ(events, (std::vector<std::string>{"closed"}));
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

TEST_F(AcpSessionTest, DroppingTheHandleEndsTheSessionAndFailsTheRunningTurn) {
  auto body = [&]() -> asio::awaitable<void> {
    auto record = agent({});
    auto s = co_await open(std::move(record));
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    {
      const bool awaited = co_await s->start("t1", "stall");
      EXPECT_TRUE(awaited);
    }
    (void)co_await s->until([](const core::ProviderEvent& e) { return std::holds_alternative<ev::SessionReady>(e); });
    co_await rt::sleep_for(100ms);
    s->provider.reset();
    auto events = co_await s->until_finished("t1");
    EXPECT_EQ(events, (std::vector<std::string>{"failure t1 ended [ACP connection closed before the turn finished]",
                                                "finished t1 failed"}));
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

TEST_F(AcpSessionTest, FailedHandshakesLeaveNothingRunning) {
  struct Case {
    const char* name;
    core::AgentRecord record;
    AcpLimits limits;
    core::ProviderError error;
  };
  core::AgentRecord codex = agent({});
  codex.config = core::AgentConfig{core::AgentConfig::Codex{}};
  const AcpLimits usual{10s, 12s, 2s};
  const std::vector<Case> cases = {
      {"not acp", codex, usual, core::ProviderError::unavailable("agent agent-1 is not configured as an ACP agent")},
      {"missing program", agent({}, "/nonexistent/acp-agent"), usual,
       core::ProviderError::process(
           "failed to spawn ACP agent /nonexistent/acp-agent (the agent's `command`): No such file or directory")},
      {"relative program", agent({}, "bin/acp-agent"), usual,
       core::ProviderError::process(fmt::format(
           "failed to spawn ACP agent bin/acp-agent (the agent's `command`, relative to {}): No such file or directory",
           dir_.string()))},
      {"missing script",
       [this] {
         core::AgentRecord r = agent({});
         std::get<core::AgentConfig::Acp>(r.config.value).args = {"/nonexistent/acp_agent.py"};
         return r;
       }(),
       usual,
       core::ProviderError::process(
           "ACP initialize failed: the agent exited with status 2 before answering; stderr: /usr/bin/python3: can't "
           "open file '/nonexistent/acp_agent.py': [Errno 2] No such file or directory")},
      {"protocol 2", agent({"--protocol-version", "2"}), usual,
       core::ProviderError::protocol("ACP agent negotiated protocol version 2, expected 1")},
      {"never answers", agent({"--never-answer-initialize"}), AcpLimits{2s, 12s, 2s},
       core::ProviderError::process("ACP initialize timed out after 2s")},
      {"slow in both steps", agent({"--initialize-delay-ms", "2000", "--new-session-delay-ms", "2000"}),
       AcpLimits{10s, 3s, 2s}, core::ProviderError::process("ACP handshake timed out after 3s")},
  };
  for (const auto& c : cases) {
    // A runtime per case: its stop reaps what the case killed.
    std::optional<rt::Runtime> runtime(std::in_place, 2);
    auto group = std::make_shared<rt::TaskGroup>(runtime->executor());
    auto factory = std::make_shared<AcpProviderFactory>(runtime->executor(), group, c.limits);
    auto body = [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = rt::channel<core::ProviderEvent>(ex, 64);
      auto spawned = co_await factory->spawn(c.record, std::move(tx));
      EXPECT_FALSE(spawned) << c.name;
      if (!spawned) {
        EXPECT_EQ(spawned.error().to_string(), c.error.to_string()) << c.name;
        EXPECT_EQ(spawned.error().kind(), c.error.kind()) << c.name;
      }
      // The failed spawn kept no sender of the event queue.
      auto next = rx.recv();
      auto closed = co_await rt::timeout(2s, std::move(next));
      EXPECT_TRUE(closed && !*closed) << c.name;
    };
    ASSERT_TRUE(run_on(*runtime, body())) << c.name;
    // Looked at every 10 ms for up to 20 s (a failure's deadline).
    for (int i = 0; i < 2000 && group->size() > 0; ++i) ::usleep(10000);
    EXPECT_EQ(group->size(), 0u) << c.name << ": the failed spawn's tasks never ended";
    // The runtime's stop reaps a killed agent; one left running stays.
    factory.reset();
    group.reset();
    runtime.reset();
    EXPECT_EQ(live_children(), 0) << c.name;
  }
  const auto exits = agent({"--exit-at-start"});
  auto body = [&]() -> asio::awaitable<void> {
    auto s = co_await open(exits);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().detail(), "ACP initialize failed: the agent exited with status 0 before answering");
    }
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

// The example agent of the official ACP TypeScript SDK, installed by
// scripts/install-acp-sdk.sh: a turn with a tool call and a permission
// request, one step a second, that honours session/cancel.
TEST_F(AcpSessionTest, TheSdkExampleAgentPlaysItsTurnWithPermissionsAndCancel) {
  const std::string script = VIZE_TEST_SDK_AGENT;
  if (!std::filesystem::exists(script)) {
    GTEST_SKIP() << "the ACP SDK example agent is not installed (" << script
                 << "); run scripts/install-acp-sdk.sh, which needs Node and the npm registry";
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  core::AgentRecord record = agent({}, "node");
  std::get<core::AgentConfig::Acp>(record.config.value).args = {script};
  const std::string intro =
      "I'll help you with that. Let me start by reading some files to understand the current situation.";
  const std::string middle = " Now I understand the project structure. I need to make some changes to improve it.";
  auto body = [&]() -> asio::awaitable<void> {
    auto s = co_await open(record);
    EXPECT_TRUE(s) << (s ? "" : s.error().to_string());
    if (!s) co_return;
    struct Case {
      const char* turn;
      core::PermissionDecision decision;
      std::string reply;
    };
    for (const Case& c :
         {Case{"t1", core::PermissionDecision::allow_once,
               " Perfect! I've successfully updated the configuration. The changes have been applied."},
          Case{"t2", core::PermissionDecision::deny,
               " I understand you prefer not to make that change. I'll skip the configuration update."}}) {
      {
        const bool awaited = co_await s->start(c.turn, "Please improve the configuration");
        EXPECT_TRUE(awaited);
      }
      auto asked = co_await s->next_permission();
      EXPECT_TRUE(asked);
      if (!asked) co_return;
      EXPECT_EQ(asked->title, "Modifying critical configuration file");
      {
        const bool awaited = co_await s->answer(asked->id, c.decision);
        EXPECT_TRUE(awaited);
      }
      auto events = co_await s->until_finished(c.turn);
      EXPECT_EQ(events, (std::vector<std::string>{fmt::format("text {} [{}]", c.turn, c.reply),
                                                  fmt::format("finished {} completed", c.turn)}));
    }
    {
      const bool awaited = co_await s->start("t3", "Once more");
      EXPECT_TRUE(awaited);
    }
    auto first =
        co_await s->until([](const core::ProviderEvent& e) { return std::holds_alternative<ev::TextDelta>(e); });
    EXPECT_EQ(first.back(), "text t3 [" + intro + "]");
    {
      const bool awaited = co_await s->interrupt("t3");
      EXPECT_TRUE(awaited);
    }
    auto events = co_await s->until_finished("t3");
    EXPECT_EQ(events.back(), "finished t3 cancelled");
  };
  ASSERT_TRUE(run_on(rt_, body(), std::chrono::seconds(60)));
  (void)middle;
}

}  // namespace
}  // namespace jov::providers::acp
