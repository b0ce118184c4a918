// The Codex JSON-RPC connection over a real child, its text helpers, and the
// Codex provider check.
#include "providers/codex/client.h"

#include <chrono>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/write.h"
#include "providers/codex/check.h"
#include "test_util.h"

namespace jov::providers::codex {
namespace {

namespace asio = boost::asio;
using test::run_on;

TEST(CodexText, CompactDurations) {
  using namespace std::chrono;
  // Whole seconds print as seconds; other values of one second or more print with one decimal
  // (2500 ms gives "2.5s"); values below one second print as milliseconds.
  EXPECT_EQ(compact_duration(seconds(30)), "30s");
  EXPECT_EQ(compact_duration(milliseconds(2500)), "2.5s");
  EXPECT_EQ(compact_duration(milliseconds(500)), "500ms");
  EXPECT_EQ(compact_duration(milliseconds(1500)), "1.5s");
}

// A child that runs a Python script with the connection as its peer.
asio::awaitable<Connection::Started> connection_start(const std::string& script) {
  // Runs the test Python interpreter with -u so the peer's output is unbuffered. A spawn failure
  // is thrown, so run_on reports it as the test's error.
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> args{"-u", "-c", script};
  auto started = co_await Connection::spawn_child(ex, VIZE_TEST_PYTHON, std::move(args), {});
  if (!started) throw std::runtime_error(started.error().to_string());
  co_return std::move(*started);
}

// Turns each kind of inbound item into one line, so the log can be compared as plain strings.
std::string connection_describe(const Inbound& item) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, inbound::Notification>) return "notification " + x.method;
        if constexpr (std::is_same_v<T, inbound::Request>) return "request " + std::to_string(x.id) + " " + x.method;
        if constexpr (std::is_same_v<T, inbound::Response>) return "response " + std::to_string(x.id);
        if constexpr (std::is_same_v<T, inbound::UnmatchedResponse>) return "unmatched " + std::to_string(x.id);
        if constexpr (std::is_same_v<T, inbound::Malformed>) return "malformed " + x.text;
        if constexpr (std::is_same_v<T, inbound::Closed>) return "closed " + x.reason;
      },
      item);
}

class CodexConnectionTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

// The peer echoes each request's id and method back as the result, after
// sending junk first; then it exits while a request waits.
const char* const kEchoPeer = R"(
import json, sys
sys.stdout.write("x" * 4194304 + "\n")                      # one byte over the limit
sys.stdout.write("   \r\n\n")
sys.stdout.write("y" * 300 + "\n")
sys.stdout.write('{"id":99,"result":{}}\n')
sys.stdout.write('{"id":0,"method":"currentTime/read","params":{}}\n')
sys.stdout.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if msg.get("method") == "last":
        sys.stderr.write("  bye  \r\n")
        sys.stderr.flush()
        break
    if "id" in msg:
        print(json.dumps({"id": msg["id"], "result": {"id": msg["id"], "method": msg["method"]}}), flush=True)
)";

TEST_F(CodexConnectionTest, MatchesResponsesQueuesTheRestAndFailsWhatWaitsWhenTheChildEnds) {
  auto out = run_on(rt_, []() -> asio::awaitable<std::vector<std::string>> {
    auto [conn, inbound] = co_await connection_start(kEchoPeer);
    std::vector<std::string> log;
    // The peer echoes each request's id, which shows that our requests are numbered from 1. The
    // peer's own request uses id 0, and the response with id 99 matches no request of ours.
    for (const char* method : {"a", "b"}) {
      auto r = co_await conn->request(method, json::Value(json::Object{}));
      log.push_back(r ? json::to_text(*r) : r.error().message());
    }
    // "last" makes the peer stop without answering, so this request fails with the
    // connection-closed error instead of waiting out its 10 s.
    auto last = co_await conn->request_timeout("last", json::Value(), std::chrono::seconds(10));
    log.push_back(last ? "answered" : last.error().message());
    while (auto item = co_await inbound.recv()) log.push_back(connection_describe(*item));
    (void)co_await conn->wait_exit(std::chrono::seconds(5));
    // Waits for stderr to be fully read before taking the tail. The peer's "  bye  \r\n" comes
    // back as "  bye": trailing whitespace is trimmed and leading spaces are kept.
    co_await conn->stderr_settled(std::chrono::seconds(5));
    log.push_back("tail [" + conn->stderr_tail() + "]");
    co_return log;
  }());
  ASSERT_TRUE(out) << out.error();
  // The 4194304-byte line becomes a size-limit marker. The blank lines produce nothing. The 300
  // y's are cut to 200 followed by an ellipsis. The unmatched response is reported as malformed,
  // and the peer's id-0 request is queued as a request.
  const std::vector<std::string> want = {
      R"({"id":1,"method":"a"})",
      R"({"id":2,"method":"b"})",
      "codex JSON-RPC error -32000: codex app-server connection closed",
      "malformed <frame exceeded size limit>",
      "malformed " + std::string(200, 'y') + "\u2026",
      "malformed {\"id\":99,\"result\":{}}",  // an id never given: no request of ours
      "request 0 currentTime/read",
      "closed codex app-server closed its stdout",
      "tail [  bye]",
  };
  EXPECT_EQ(*out, want);
}

// The peer answers one request with a burst in a single write: notifications,
// then the response in the middle of them, then more notifications.
const char* const kBurstPeer = R"(
import json, sys
line = sys.stdin.readline()
msg = json.loads(line)
notes = lambda a, b: "".join(json.dumps({"method": "n", "params": {"i": i}}) + "\n" for i in range(a, b))
sys.stdout.write(notes(0, 700) + json.dumps({"id": msg["id"], "result": {}}) + "\n" + notes(700, 900))
sys.stdout.flush()
)";

// Frames reach the owner whole and in order, and a request completes only
// once every frame read before its response is queued.
TEST_F(CodexConnectionTest, ABurstIsQueuedInOrderAndAResponseNeverOvertakesItsPredecessors) {
  auto out = run_on(rt_, []() -> asio::awaitable<std::vector<std::string>> {
    auto [conn, queue] = co_await connection_start(kBurstPeer);
    std::vector<std::string> log;
    // The peer sends 700 notifications, then the response, then 200 more, all in one write.
    auto r = co_await conn->request("go", json::Value(json::Object{}));
    log.push_back(r ? "answered" : r.error().message());
    // The peer may have exited by now: its close can be queued already.
    std::vector<std::int64_t> seen;
    std::vector<std::string> others;
    auto take = [&](const auto& item) {
      if (auto* note = std::get_if<inbound::Notification>(&item)) {
        seen.push_back(static_cast<std::int64_t>(note->params.find("i")->as_unsigned()));
      } else {
        others.push_back(connection_describe(item));
      }
    };
    while (auto item = queue.try_recv()) take(*item);
    log.push_back(fmt::format("queued at the answer: {}", seen.size() >= 700 ? "all before it" : "missing some"));
    while (auto item = co_await queue.recv()) take(*item);
    log.insert(log.end(), others.begin(), others.end());
    // Each notification's "i" must equal its position, and all 900 must arrive.
    bool in_order = seen.size() == 900;
    for (std::size_t i = 0; in_order && i < seen.size(); ++i) in_order = seen[i] == static_cast<std::int64_t>(i);
    log.push_back(fmt::format("{} notifications, {}", seen.size(), in_order ? "in order" : "out of order"));
    co_return log;
  }());
  ASSERT_TRUE(out) << out.error();
  const std::vector<std::string> want = {
      "answered",
      "queued at the answer: all before it",
      "closed codex app-server closed its stdout",
      "900 notifications, in order",
  };
  EXPECT_EQ(*out, want);
}

TEST_F(CodexConnectionTest, WritesFailOnceInputIsClosedAndRequestsTimeOut) {
  auto out = run_on(rt_, []() -> asio::awaitable<std::vector<std::string>> {
    // The peer reads its input to the end and then sleeps for 30 s, so it never answers and does
    // not exit within the short waits below.
    auto [conn, inbound] = co_await connection_start("import sys, time\nfor line in sys.stdin: pass\ntime.sleep(30)\n");
    std::vector<std::string> log;
    // The timeout message names both the duration and the method.
    auto slow = co_await conn->request_timeout("thread/start", json::Value(), std::chrono::milliseconds(200));
    log.push_back(slow.error().message());
    // Once stdin is closed, the next request fails at once instead of waiting for a timeout.
    co_await conn->close_stdin();
    auto closed = co_await conn->request("x", json::Value());
    log.push_back(closed.error().message());
    // wait_exit yields a message when the child outlives the 100 ms wait; here the peer is still
    // sleeping.
    log.push_back(co_await conn->wait_exit(std::chrono::milliseconds(100)));
    co_return log;
  }());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            (std::vector<std::string>{"timed out after 200ms waiting for thread/start", "provider stdin is closed",
                                      "did not exit within the shutdown grace period"}));
}

TEST_F(CodexConnectionTest, AMissingProgramIsAProcessError) {
  auto out = run_on(rt_, []() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> args{"app-server"};
    auto started = co_await Connection::spawn_child(ex, "/nonexistent/codex", std::move(args), {});
    co_return started ? std::string("started") : started.error().to_string();
  }());
  // The spawn error names the path and includes the OS error text and code.
  EXPECT_EQ(out.value(),
            "provider process failed: spawning /nonexistent/codex: No such file or directory (os error 2)");
}

TEST_F(CodexConnectionTest, TheCheckListsTheModelsOfTheScriptedAppServer) {
  const std::string script = std::string(VIZE_TEST_AGENTS_DIR) + "/codex_app_server.py";
  auto ok = run_on(rt_, check_codex(script));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok) << ok->error.value_or("");
  EXPECT_EQ(ok->agent_name, "Codex");
  EXPECT_EQ(ok->agent_version, "scripted-codex/1.0");
  // The scripted app server offers one model with two thought levels, low and high.
  ASSERT_EQ(ok->models.size(), 1u);
  EXPECT_EQ(ok->thought_levels, (std::vector<std::string>{"low", "high"}));

  ::setenv("JOV_CODEX_BIN", "/nonexistent/codex", 1);
  // With a path of only spaces, the check falls back to the program named by JOV_CODEX_BIN. Here
  // that is a missing path, so the spawn error appears in error instead of a failed call.
  auto missing = run_on(rt_, check_codex(std::string("   ")));
  ::unsetenv("JOV_CODEX_BIN");
  EXPECT_FALSE(missing->ok);
  EXPECT_EQ(missing->error,
            "provider process failed: spawning /nonexistent/codex: No such file or directory (os error 2)");

  // A script that execs sleep starts fine but never answers initialize, so the 300 ms limit yields
  // the initialize timeout.
  const std::filesystem::path mute =
      std::filesystem::temp_directory_path() / ("mute-codex-" + std::to_string(::getpid()));
  {
    std::ofstream f(mute);
    f << "#!/bin/sh\nexec sleep 30\n";
  }
  // owner_all lets the test execute the file it has just written.
  std::filesystem::permissions(mute, std::filesystem::perms::owner_all);
  auto silent = run_on(rt_, check_codex(mute.string(), std::chrono::milliseconds(300)));
  // The file is removed before the check below, so a failing assertion does not leave it behind.
  std::filesystem::remove(mute);
  EXPECT_EQ(silent->error, "codex initialize timed out");
}

}  // namespace
}  // namespace jov::providers::codex
