// The JSON-RPC line layer under both agent protocols, run once per policy
// (Codex's and ACP's): the test plays the child over two pipes, or runs a
// real one, and checks what each policy's choices make of the same input.
#include "providers/jsonrpc/peer.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "json/parse.h"
#include "json/write.h"
#include "providers/acp/line_policy.h"
#include "providers/agent_program.h"
#include "providers/codex/client.h"
#include "rt/lines.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/task_group.h"
#include "rt/timeout.h"
#include "halves_shown.h"
#include "test_util.h"

namespace jov::providers::jsonrpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;

// The failure's text, or "written" (a Written, or a line Queued).
template <class Result>
std::string failure(const Result& w) {
  return w ? std::string("written") : w.error().why;
}

// "notification m [params]", "request 7 m", "unmatched 3", "malformed ...",
// "closed clean|error reason".
std::string describe(const Incoming& item) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, incoming::Notification>) {
          return fmt::format("notification {} {}", x.method, json::to_text(x.params));
        } else if constexpr (std::is_same_v<T, incoming::Request>) {
          return fmt::format("request {} {}", json::to_text(x.id), x.method);
        } else if constexpr (std::is_same_v<T, incoming::Response>) {
          return "response " + json::to_text(x.id);
        } else if constexpr (std::is_same_v<T, incoming::UnmatchedResponse>) {
          return "unmatched " + json::to_text(x.id);
        } else if constexpr (std::is_same_v<T, incoming::Malformed>) {
          return "malformed " + x.text;
        } else {
          return fmt::format("closed {} {}", x.clean ? "clean" : "error", x.reason);
        }
      },
      item);
}

// The child's side of a peer over two pipes: what the peer wrote, and a way
// to answer. The peer's tasks run in `tasks`.
struct Wire {
  std::shared_ptr<Peer> peer;
  rt::Receiver<Incoming> items;
  rt::LineReader written;  // the lines the peer wrote
  std::optional<asio::writable_pipe> to_peer;

  asio::awaitable<json::Value> next() {
    auto line = co_await written.next();
    if (!line) co_return json::Value("closed");
    auto parsed = json::parse(*line);
    co_return parsed ? std::move(*parsed) : json::Value("unparsable");
  }
  asio::awaitable<void> say(std::string text) {
    (void)co_await rt::write_line(*to_peer, text);
  }
  // The child's output ends.
  void hang_up() { to_peer.reset(); }
  // Everything queued for the owner up to the end of the connection.
  asio::awaitable<std::vector<std::string>> drain() {
    std::vector<std::string> out;
    while (auto item = co_await items.recv()) {
      // An answer queued in order (Answers::in_order) is handed over here.
      if (auto* response = std::get_if<incoming::Response>(&*item)) {
        json::Value id = response->id;
        if (!peer->deliver(std::move(*response))) out.push_back("unmatched " + json::to_text(id));
        continue;
      }
      out.push_back(describe(*item));
      if (std::holds_alternative<incoming::Closed>(*item)) break;
    }
    co_return out;
  }
};

Wire connect(const asio::any_io_executor& ex, const Policy& policy, rt::TaskGroup& tasks) {
  asio::readable_pipe child_in(ex);
  asio::writable_pipe peer_out(ex);
  asio::connect_pipe(child_in, peer_out);
  asio::readable_pipe peer_in(ex);
  asio::writable_pipe child_out(ex);
  asio::connect_pipe(peer_in, child_out);
  auto peer = std::make_shared<Peer>(policy, start_writer(std::move(peer_out), policy, tasks));
  auto [inbox, items] = queue_inbox(ex, policy.inbound_capacity);
  EXPECT_TRUE(peer->start(tasks, std::move(peer_in), std::move(inbox)));
  return Wire{std::move(peer), std::move(items), rt::LineReader(std::move(child_in), 64 << 20),
              std::move(child_out)};
}

// A real child on the layer: its channel, the peer, and the queue of what
// the peer read.
struct Child {
  LineChannel channel;
  std::shared_ptr<Peer> peer;
  rt::Receiver<Incoming> items;
};

asio::awaitable<std::optional<Child>> start_child(asio::any_io_executor ex, const Policy& policy, rt::TaskGroup& tasks,
                                                  std::string program, std::vector<std::string> args) {
  auto child = co_await start_agent_program(ex, program, args, {}, {});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) co_return std::nullopt;
  auto channel = open_channel(std::move(*child), policy, tasks);
  EXPECT_TRUE(channel);
  if (!channel) co_return std::nullopt;
  auto peer = std::make_shared<Peer>(policy, channel->input);
  auto [inbox, items] = queue_inbox(ex, policy.inbound_capacity);
  EXPECT_TRUE(peer->start(tasks, std::move(channel->output), std::move(inbox)));
  co_return Child{std::move(*channel), std::move(peer), std::move(items)};
}

using Log = std::vector<std::string>;

// Runs `body` (a captureless coroutine lambda) on a fresh wire under
// `policy` and returns its log; the peer's tasks stop after it.
template <class Body>
asio::awaitable<Log> wired(Policy policy, Body body) {
  auto ex = co_await asio::this_coro::executor;
  rt::TaskGroup tasks(ex);
  Wire w = connect(ex, policy, tasks);
  Log log = co_await body(w, policy);
  co_await tasks.stop(0ms);
  co_return log;
}

// The same with a real child running `program` `args`.
template <class Body>
asio::awaitable<Log> with_child(Policy policy, std::string program, std::vector<std::string> args, Body body) {
  auto ex = co_await asio::this_coro::executor;
  rt::TaskGroup tasks(ex);
  std::optional<Child> child = co_await start_child(ex, policy, tasks, program, args);
  Log log;
  if (child) log = co_await body(*child, policy);
  co_await tasks.stop(2s);
  co_return log;
}

struct Named {
  const char* name;
  Policy policy;
};

void PrintTo(const Named& named, std::ostream* os) { *os << named.name; }

class JsonRpcLayerTest : public ::testing::TestWithParam<Named> {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // as the daemon does
  const Policy& policy() const { return GetParam().policy; }

  template <class Body>
  std::expected<Log, std::string> on_wire(Body body) {
    return run_on(rt_, wired(policy(), body));
  }
  template <class Body>
  std::expected<Log, std::string> on_child(std::string program, std::vector<std::string> args, Body body) {
    return run_on(rt_, with_child(policy(), std::move(program), std::move(args), body));
  }

  rt::Runtime rt_{2};
};

// A child that never reads its input: queued lines are bounded, and a write
// that cannot finish fails at the write deadline and closes the input.
TEST_P(JsonRpcLayerTest, AChildThatStopsReadingIsBoundedAndTimedOut) {
  Policy p = policy();
  p.write_deadline = 300ms;
  p.outbound_capacity = 16;
  auto body = [&p]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::TaskGroup tasks(ex);
    const std::vector<std::string> sleeper{"-c", "exec sleep 30"};
    auto child = co_await start_agent_program(ex, "sh", sleeper, {}, {});
    EXPECT_TRUE(child);
    if (!child) co_return;
    auto channel = open_channel(std::move(*child), p, tasks);
    EXPECT_TRUE(channel);
    if (!channel) co_return;
    // A megabyte fills the pipe: the writer is stuck on this line.
    const std::string big(1 << 20, 'x');
    const auto started = rt::Clock::now();
    auto stuck = co_await channel->input.write_and_wait(big);
    EXPECT_GE(rt::Clock::now() - started, 300ms);
    EXPECT_EQ(failure(stuck), fmt::format("writing to {}: timed out after 300ms", p.peer));
    EXPECT_EQ(channel->input.failure(), failure(stuck));
    EXPECT_EQ(failure(channel->input.try_post("after")), p.input_closed);
    auto after = co_await channel->input.write_and_wait("after");
    EXPECT_EQ(failure(after), p.input_closed);
    co_await channel->input.closed();

    // A fresh input to the same kind of child, with all the time it wants
    // for a line: the writer is stuck on a megabyte, and the lines behind it
    // are refused once the queue is full, which closes the input.
    Policy patient = p;
    patient.write_deadline = 30s;
    auto second = co_await start_agent_program(ex, "sh", sleeper, {}, {});
    auto stalled = open_channel(std::move(*second), patient, tasks);
    EXPECT_TRUE(stalled);
    if (!stalled) co_return;
    EXPECT_TRUE(stalled->input.try_post(big));
    std::size_t accepted = 1;
    std::string refused;
    for (; accepted < 10'000; ++accepted) {
      auto posted = stalled->input.try_post("small");
      if (!posted) {
        refused = posted.error().why;
        break;
      }
    }
    // The queue, and the line the writer has in hand.
    EXPECT_LE(accepted, p.outbound_capacity + 1);
    EXPECT_EQ(refused, fmt::format("{} is not reading its input", p.peer));
    EXPECT_EQ(stalled->input.failure(), refused);
    EXPECT_EQ(failure(stalled->input.try_post("later")), p.input_closed);
    stalled->child.kill();  // the stuck write fails at once
    co_await stalled->input.closed();
    co_await tasks.stop(0ms);
  };
  ASSERT_TRUE(run_on(rt_, body()));
}

// The lines the owner owes the child are not held to the owner's capacity:
// a burst of them far past it, queued while the child reads nothing (its
// pipe fills), leaves the owner's own lines the whole capacity, and every
// kind of line goes out in the order it was queued.
TEST_P(JsonRpcLayerTest, OwedLinesAreNotHeldToTheCapacityAndKeepTheirPlace) {
  Policy p = policy();
  p.outbound_capacity = 16;
  auto body = [](Wire& w, const Policy& p) -> asio::awaitable<Log> {
    auto ex = co_await asio::this_coro::executor;
    const LineWriter& input = w.peer->output();
    const std::string pad(200, 'p');  // 5,000 lines fill the pipe many times over
    for (int i = 0; i < 5000; ++i) {
      if (auto queued = input.post_owed(fmt::format(R"({{"owed":{},"pad":"{}"}})", i, pad), nullptr); !queued) {
        co_return Log{fmt::format("owed {} refused: {}", i, queued.error().why)};
      }
    }
    for (std::size_t i = 0; i < p.outbound_capacity; ++i) {
      if (auto posted = input.try_post(fmt::format(R"({{"posted":{}}})", i)); !posted) {
        co_return Log{fmt::format("posted {} refused: {}", i, posted.error().why)};
      }
    }
    auto last = rt::spawn(ex, input.write_and_wait(R"({"waited":0})"));
    std::string expected_key = "owed";
    std::int64_t expected = 0;
    for (;;) {
      json::Value line = co_await w.next();
      if (!line.is_object() || line.as_object().empty()) co_return Log{"not a line of ours: " + json::to_text(line)};
      const auto& object = line.as_object();
      const std::string key = object.front().key;
      const auto at = static_cast<std::int64_t>(object.front().value.as_unsigned());
      if (key != expected_key || at != expected) {
        co_return Log{fmt::format("{} {} came where {} {} was due", key, at, expected_key, expected)};
      }
      ++expected;
      if (key == "owed" && expected == 5000) {
        expected_key = "posted";
        expected = 0;
      } else if (key == "posted" && expected == static_cast<std::int64_t>(p.outbound_capacity)) {
        expected_key = "waited";
        expected = 0;
      } else if (key == "waited") {
        break;
      }
    }
    auto written = co_await last.join();
    co_return Log{written ? failure(*written) : "the waiting write was lost"};
  };
  auto out = run_on(rt_, wired(p, body));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, Log{"written"});
}

// The owed lines' bytes are bounded: a child that reads none of its
// answers (its pipe is full) has its input closed once one more would take
// them past the bound, and the owner is told how many wait. The queue never
// holds more than the bound, however far the writer got.
TEST_P(JsonRpcLayerTest, OwedLinesPastTheirBoundCloseTheInputAndSayHowManyWait) {
  Policy p = policy();
  p.owed_capacity = 256 * 1024;
  auto body = [](Wire& w, const Policy& p) -> asio::awaitable<Log> {
    const LineWriter& input = w.peer->output();
    const std::string pad(200, 'p');
    // Lines of one size: the one refused is the one that would take the
    // waiting lines past the bound, wherever the writer is.
    auto line = [&pad](int i) { return fmt::format(R"({{"owed":{:07},"pad":"{}"}})", i, pad); };
    const std::size_t each = line(0).size() + sizeof(LineWriter::Outgoing);
    std::size_t most = 0;
    Log log;
    for (int i = 0; i < 1'000'000; ++i) {
      auto queued = input.post_owed(line(i), nullptr);
      most = std::max(most, input.owed_bytes());
      if (queued) continue;
      log.push_back(queued.error().why);
      log.push_back(queued.error().untouched ? "untouched" : "partly sent");
      log.push_back(input.failure().value_or("open"));
      log.push_back(failure(input.post_owed("later", nullptr)));
      break;
    }
    if (most > p.owed_capacity) log.push_back(fmt::format("{} bytes waited, past the bound", most));
    log.push_back(fmt::format("{} waiting", p.owed_capacity / each + 1));
    co_return log;
  };
  auto out = run_on(rt_, wired(p, body));
  ASSERT_TRUE(out) << out.error();
  ASSERT_FALSE(out->empty());
  const std::string why = fmt::format("{} sent {} requests without reading our answers", p.peer,
                                      out->back().substr(0, out->back().find(' ')));
  EXPECT_EQ(*out, (Log{why, "untouched", why, std::string(p.input_closed), out->back()}));
}

// The child's end of an input pipe, read by hand: exactly as many bytes as
// asked, never more.
struct RawInput {
  asio::readable_pipe pipe;

  int fd() { return pipe.native_handle(); }
  // The bytes written and not yet read.
  std::size_t unread() {
    int n = 0;
    return ::ioctl(fd(), FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Waits until at least `n` bytes wait in the pipe.
  asio::awaitable<bool> wait_for(std::size_t n) {
    const auto deadline = rt::Clock::now() + 10s;
    while (unread() < n) {
      if (rt::Clock::now() >= deadline) co_return false;
      co_await rt::sleep_for(1ms);
    }
    co_return true;
  }
  void read(std::size_t n) {
    std::string buf(n, '\0');
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::read(fd(), buf.data() + got, n - got);
      ASSERT_GT(r, 0);
      got += static_cast<std::size_t>(r);
    }
  }
};

// A child that ends with lines unread in its input never saw them: a line
// still whole in the pipe once no reader is left never reached the child,
// whether its write went through (never_read) or failed part-way
// (untouched), and a call's line so left is one never sent
// (Peer::never_sent). Nothing is concluded while a reader is left, nor
// about a line the reader took any of.
TEST_P(JsonRpcLayerTest, ALineStillWholeInTheInputOfAReaderThatWentNeverReachedIt) {
  struct Case {
    const char* what;
    std::size_t read;              // bytes the child takes before its end of the pipe closes
    bool goes;                     // its end closes before the writer's does
    std::vector<bool> never_read;  // of the lines "one", "two", "three"
  };
  const std::vector<Case> cases = {
      {"nothing read", 0, true, {true, true, true}},
      {"the first line read", 4, true, {false, true, true}},
      {"part of the second read", 6, true, {false, false, true}},
      {"everything read", 14, true, {false, false, false}},
      {"a reader left", 0, false, {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = [&c, this]() -> asio::awaitable<std::vector<bool>> {
      auto ex = co_await asio::this_coro::executor;
      rt::TaskGroup tasks(ex);
      RawInput child{asio::readable_pipe(ex)};
      asio::writable_pipe ours(ex);
      asio::connect_pipe(child.pipe, ours);
      LineWriter input = start_writer(std::move(ours), policy(), tasks);
      std::vector<std::uint64_t> at(3, 99);
      EXPECT_TRUE(input.try_post("one", [&at](Written w) { at[0] = w ? w->at : 98; }));
      EXPECT_TRUE(input.try_post("two", [&at](Written w) { at[1] = w ? w->at : 98; }));
      auto last = co_await input.write_and_wait("three");
      at[2] = last ? last->at : 98;
      EXPECT_EQ(at, (std::vector<std::uint64_t>{0, 4, 8}));
      child.read(c.read);
      if (c.goes) child.pipe.close();
      input.close();
      co_await input.closed();
      std::vector<bool> never;
      for (std::uint64_t a : at) never.push_back(input.never_read(a));
      co_await tasks.stop(0ms);
      co_return never;
    };
    auto out = run_on(rt_, body());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.never_read);
  }

  // A line the writer is in the middle of (larger than the pipe holds) as
  // the reader goes: its write fails, and none of it reached the child
  // unless the child read some of it.
  for (const std::size_t read : {0, 10}) {
    SCOPED_TRACE(read);
    auto body = [read, this]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      rt::TaskGroup tasks(ex);
      RawInput child{asio::readable_pipe(ex)};
      asio::writable_pipe ours(ex);
      asio::connect_pipe(child.pipe, ours);
      LineWriter input = start_writer(std::move(ours), policy(), tasks);
      auto big = rt::spawn(ex, input.write_and_wait(std::string(1 << 20, 'x')));
      EXPECT_TRUE(co_await child.wait_for(read + 1));  // the writer is under way
      child.read(read);
      child.pipe.close();
      auto written = co_await big.join();
      co_await tasks.stop(0ms);
      if (!written) co_return "lost";
      if (*written) co_return "written";
      co_return (*written).error().untouched ? "untouched" : "partly read";
    };
    auto out = run_on(rt_, body());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, read == 0 ? "untouched" : "partly read");
  }

  // A call's line, written and left unread.
  struct Call {
    const char* what;
    bool read;  // the child reads the call's line
    bool goes;
    bool never_sent;
  };
  for (const Call& c : {Call{"left unread", false, true, true}, Call{"read", true, true, false},
                        Call{"a reader left", false, false, false}}) {
    SCOPED_TRACE(c.what);
    auto body = [&c, this]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      rt::TaskGroup tasks(ex);
      RawInput child{asio::readable_pipe(ex)};
      asio::writable_pipe ours(ex);
      asio::connect_pipe(child.pipe, ours);
      auto peer = std::make_shared<Peer>(policy(), start_writer(std::move(ours), policy(), tasks));
      auto [failures_tx, failures_rx] = rt::unbounded_channel<CallFailed>(ex);
      const json::Value params(1);
      auto id = peer->try_call("work", params, failures_tx);
      EXPECT_TRUE(id);
      if (!id) co_return false;
      const std::string line = request_line(*id, "work", params);
      // Written once a line behind it is.
      EXPECT_TRUE(co_await peer->output().write_and_wait("{}"));
      if (c.read) child.read(line.size() + 1);
      if (c.goes) child.pipe.close();
      const bool never = co_await peer->never_sent(*id, failures_rx, 5s);
      peer->end_call(*id);
      co_await tasks.stop(0ms);
      co_return never;
    };
    auto out = run_on(rt_, body());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.never_sent);
  }
}

// A line over the policy's limit is skipped and reported; without a limit
// it is read whole. Either way the next line comes.
TEST_P(JsonRpcLayerTest, AnOverLongLineFollowsThePolicy) {
  auto out = on_wire([](Wire& w, const Policy&) -> asio::awaitable<Log> {
    const std::string payload(codex::kMaxFrameBytes, 'y');
    const std::string big = R"({"jsonrpc":"2.0","method":"big","params":")" + payload + R"("})";
    co_await w.say(big);
    co_await w.say(R"({"jsonrpc":"2.0","method":"after","params":1})");
    w.hang_up();
    Log seen;
    while (auto item = co_await w.items.recv()) {
      const auto* note = std::get_if<incoming::Notification>(&*item);
      if (note != nullptr && note->method == "big") {
        seen.push_back(fmt::format("big of {} bytes", note->params.as_string().size()));
      } else {
        seen.push_back(describe(*item));
      }
    }
    co_return seen;
  });
  ASSERT_TRUE(out) << out.error();
  const Policy& p = policy();
  const std::string first = p.max_line == kNoLineLimit ? fmt::format("big of {} bytes", codex::kMaxFrameBytes)
                                                       : "malformed <frame exceeded size limit>";
  EXPECT_EQ(*out, (Log{first, "notification after 1", fmt::format("closed clean {}", p.output_ended)}));
}

// Bad UTF-8 is replaced and read on under either policy; a request waiting
// when the output ends fails with the closed error.
TEST_P(JsonRpcLayerTest, InvalidUtf8IsReplacedAndReadOn) {
  auto out = on_wire([](Wire& w, const Policy&) -> asio::awaitable<Log> {
    auto ex = co_await asio::this_coro::executor;
    auto waiting = rt::spawn(ex, w.peer->request_and_wait("wait", json::Value(), 10s));
    (void)co_await w.next();
    co_await w.say("{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":\"a\xff\xfe" "b\"}");
    co_await w.say(R"({"jsonrpc":"2.0","method":"after","params":2})");
    w.hang_up();
    Log seen = co_await w.drain();
    auto reply = co_await waiting.join();
    seen.push_back(reply && !*reply ? fmt::format("request failed: {}", (*reply).error().message) : "answered");
    co_return seen;
  });
  ASSERT_TRUE(out) << out.error();
  const Policy& p = policy();
  EXPECT_EQ(*out, (Log{"notification n \"a\uFFFD\uFFFDb\"", "notification after 2",
                       fmt::format("closed clean {}", p.output_ended),
                       fmt::format("request failed: {}", p.closed_message)}));
}

using jov::test::halves_shown;

// Half of a character escaped alone (as an agent that cuts its text at
// UTF-16 code units writes it) is read, not refused: it is kept at the edges
// of the piece of streamed text the policy names, for the owner to join,
// and is U+FFFD everywhere else (inside that piece, in other strings and
// keys, and in the other protocol's piece). A line that still cannot be
// read comes with the parser's reason.
TEST_P(JsonRpcLayerTest, HalvesOfCharactersAreReadAndKeptOnlyAtTheEdgesOfAStreamedPiece) {
  struct Line {
    const char* protocol;  // the policy whose streamed text the line holds
    std::string text;
    std::vector<std::string> path;  // to the streamed text, from the params
  };
  const std::string piece = R"("\ude00a\ud83db\ud83d")";
  const std::vector<Line> lines = {
      {"Codex",
       R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"turnId":"t","delta":)" + piece +
           R"(,"other\ud83d":"\ud83d"}})",
       {"delta"}},
      {"Codex",
       R"({"jsonrpc":"2.0","method":"item/reasoning/summaryTextDelta","params":{"turnId":"t","delta":)" + piece +
           "}}",
       {"delta"}},
      {"Acp",
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":)"
       R"("agent_message_chunk","content":{"type":"text","text":)" +
           piece + R"(}},"other\ud83d":"\ud83d"}})",
       {"update", "content", "text"}},
      {"Acp",
       R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":)"
       R"("agent_thought_chunk","content":{"type":"text","text":)" +
           piece + "}}}}",
       {"update", "content", "text"}},
  };
  const std::string name = GetParam().name;
  auto read = [&]() -> asio::awaitable<Log> {
    auto ex = co_await asio::this_coro::executor;
    rt::TaskGroup tasks(ex);
    Wire w = connect(ex, policy(), tasks);
    for (const Line& line : lines) co_await w.say(line.text);
    // Counted in the text as read: the escape (six bytes) is read as the half (three).
    co_await w.say(R"({"jsonrpc":"2.0","method":"x","params":"\ud83d)");
    w.hang_up();
    Log seen;
    std::size_t n = 0;
    while (auto item = co_await w.items.recv()) {
      if (auto* note = std::get_if<incoming::Notification>(&*item); note && n < lines.size()) {
        const json::Value* at = &note->params;
        for (const std::string& key : lines[n].path) at = at != nullptr ? at->find(key) : nullptr;
        std::string other;
        for (const json::Member& m : note->params.as_object()) {
          if (m.key.starts_with("other")) {
            other = fmt::format(" {}={}", halves_shown(m.key), halves_shown(m.value.as_string()));
          }
        }
        seen.push_back(fmt::format("{} {}{}", lines[n].protocol,
                                   at != nullptr && at->is_string() ? halves_shown(at->as_string()) : "?", other));
        ++n;
      } else if (auto* bad = std::get_if<incoming::Malformed>(&*item)) {
        seen.push_back(fmt::format("malformed ({})", bad->reason));
      } else if (std::holds_alternative<incoming::Closed>(*item)) {
        break;
      }
    }
    co_await tasks.stop(0ms);
    co_return seen;
  };
  auto out = run_on(rt_, read());
  ASSERT_TRUE(out) << out.error();
  const std::string kept = "<DE00>a\uFFFDb<D83D>";
  const std::string settled = "\uFFFDa\uFFFDb\uFFFD";
  const bool codex = name == "Codex";
  EXPECT_EQ(*out, (Log{fmt::format("Codex {} other\uFFFD=\uFFFD", codex ? kept : settled),
                       fmt::format("Codex {}", codex ? kept : settled),
                       fmt::format("Acp {} other\uFFFD=\uFFFD", codex ? settled : kept),
                       fmt::format("Acp {}", codex ? settled : kept),
                       "malformed (EOF while parsing a value at line 1 column 44)"}));
}

// A response is delivered before any frame read after it is handed over;
// the frames read before it are handed over (Answers::on_read) or handled
// (Answers::in_order) by the time it is delivered.
TEST_P(JsonRpcLayerTest, AResponseComesBetweenTheFramesAroundIt) {
  auto out = on_wire([](Wire& w, const Policy& p) -> asio::awaitable<Log> {
    auto ex = co_await asio::this_coro::executor;
    Log log;
    Log handled;  // touched by the serving task only, read once it ended
    std::optional<rt::Task<incoming::Closed>> served;
    if (p.answers == Policy::Answers::in_order) {
      for (const char* method : {"before", "after", "first"}) {
        w.peer->on_notification(method, [&handled, &w, method](json::Value) -> asio::awaitable<void> {
          handled.push_back(fmt::format("{}: pending {}", method, w.peer->pending()));
          co_return;
        });
      }
      served.emplace(rt::spawn(ex, w.peer->serve(std::move(w.items))));
    }
    // One write: a notification, the response, a notification. The owner
    // looks at the pending table as it takes each frame.
    auto asked = rt::spawn(ex, w.peer->request_and_wait("go", json::Value(json::Object{}), 10s));
    json::Value sent = co_await w.next();
    const std::string burst = R"({"jsonrpc":"2.0","method":"before","params":0})" "\n" R"({"jsonrpc":"2.0","id":)" +
                              json::to_text(*sent.find("id")) + R"(,"result":"ok"})" "\n"
                              R"({"jsonrpc":"2.0","method":"after","params":0})";
    co_await w.say(burst);
    for (int i = 0; !served && i < 2; ++i) {
      auto item = co_await w.items.recv();
      if (item && describe(*item) == "notification after 0") {
        log.push_back(fmt::format("after: pending {}", w.peer->pending()));
      }
    }
    auto reply = co_await asked.join();
    log.push_back(reply && *reply ? json::to_text(**reply) : "failed");

    // A notification, then the response: the notification is queued (or
    // handled) by the time the request completes.
    auto second = rt::spawn(ex, w.peer->request_and_wait("again", json::Value(json::Object{}), 10s));
    json::Value again = co_await w.next();
    const std::string pair = R"({"jsonrpc":"2.0","method":"first","params":1})" "\n" R"({"jsonrpc":"2.0","id":)" +
                             json::to_text(*again.find("id")) + R"(,"result":"ok"})";
    co_await w.say(pair);
    auto answered = co_await second.join();
    log.push_back(answered && *answered ? json::to_text(**answered) : "failed");
    if (!served) {
      auto queued = w.items.try_recv();
      log.push_back(queued ? "queued at the answer: " + describe(*queued) : std::string("nothing queued"));
    } else {
      w.hang_up();
      (void)co_await served->join();
      log.insert(log.end(), handled.begin(), handled.end());
    }
    co_return log;
  });
  ASSERT_TRUE(out) << out.error();
  if (policy().answers == Policy::Answers::on_read) {
    EXPECT_EQ(*out, (Log{"after: pending 0", "\"ok\"", "\"ok\"", "queued at the answer: notification first 1"}));
  } else {
    EXPECT_EQ(*out, (Log{"\"ok\"", "\"ok\"", "before: pending 1", "after: pending 0", "first: pending 1"}));
  }
}

// A request past its deadline, and one its caller gave up, leave no entry
// behind; an answer that comes later is unmatched.
TEST_P(JsonRpcLayerTest, DeadlinesAndCancelledRequestsLeaveNothingPending) {
  auto out = on_wire([](Wire& w, const Policy&) -> asio::awaitable<Log> {
    Log log;
    auto late = co_await w.peer->request_and_wait("slow", json::Value(), 100ms);
    log.push_back(late ? "answered" : late.error().message);
    log.push_back(fmt::format("deadline: {}, pending {}", late.error().kind == Error::Kind::deadline,
                              w.peer->pending()));
    (void)co_await w.next();

    auto abandoning = w.peer->request_and_wait("abandoned", json::Value(), 10s);
    auto given_up = co_await rt::timeout(50ms, std::move(abandoning));
    log.push_back(fmt::format("given up: {}, pending {}", !given_up, w.peer->pending()));
    json::Value abandoned = co_await w.next();
    const std::string late_answer =
        R"({"jsonrpc":"2.0","id":)" + json::to_text(*abandoned.find("id")) + R"(,"result":null})";
    co_await w.say(late_answer);
    w.hang_up();
    Log rest = co_await w.drain();
    log.insert(log.end(), rest.begin(), rest.end());
    co_return log;
  });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (Log{"timed out after 100ms waiting for slow", "deadline: true, pending 0",
                       "given up: true, pending 0", "unmatched 2",
                       fmt::format("closed clean {}", policy().output_ended)}));
}

// A line that is JSON but no frame, bad bytes or not, and an answer to no
// request this side made (an id it never gave, of any type) are reported as
// lines that could not be read, with the reason, under either policy; an
// answer to a request that was made (and given up) is not.
TEST_P(JsonRpcLayerTest, ALineThatIsNoFrameOrAnswersNoRequestOfOursIsReported) {
  struct Case {
    std::string line;
    std::string reason;  // empty: not reported
  };
  const std::string no_frame = "not a JSON-RPC message";
  const std::string no_request = "an answer to no request we made";
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","x":"a"})", no_frame},
      {"{\"jsonrpc\":\"2.0\",\"x\":\"a\xff\"}", no_frame},
      {"{}", no_frame},
      {R"({"id":"text-id","result":{}})", no_request},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"text-id\xff\",\"result\":{}}", no_request},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", no_request},  // ids given so far: 1
      {R"({"jsonrpc":"2.0","id":0,"result":{}})", no_request},
      {R"({"jsonrpc":"2.0","id":-1,"result":{}})", no_request},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", no_request},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})", no_request},
      {R"({"jsonrpc":"2.0","result":{}})", no_request},
      {R"({"jsonrpc":"2.0","id":1,"result":"late"})", ""},
  };
  auto out = on_wire([&cases](Wire& w, const Policy&) -> asio::awaitable<Log> {
    auto given_up = co_await w.peer->request_and_wait("slow", json::Value(), 1ms);
    Log seen{given_up ? "answered" : given_up.error().message};
    for (const Case& c : cases) co_await w.say(c.line);
    w.hang_up();
    while (auto item = co_await w.items.recv()) {
      if (auto* bad = std::get_if<incoming::Malformed>(&*item)) {
        seen.push_back(fmt::format("{} ({})", bad->text, bad->reason));
      } else if (auto* answer = std::get_if<incoming::Response>(&*item)) {
        json::Value id = answer->id;
        seen.push_back((w.peer->deliver(std::move(*answer)) ? "delivered " : "unmatched ") + json::to_text(id));
      } else {
        seen.push_back(describe(*item));
      }
    }
    co_return seen;
  });
  ASSERT_TRUE(out) << out.error();
  Log want{"timed out after 1ms waiting for slow"};
  for (const Case& c : cases) {
    if (!c.reason.empty()) want.push_back(fmt::format("{} ({})", base::lossy_utf8(c.line), c.reason));
  }
  want.push_back("unmatched 1");
  want.push_back(fmt::format("closed clean {}", policy().output_ended));
  EXPECT_EQ(*out, want);
}

// A call's answer comes to the owner in its place among the frames, behind
// more frames than the owner's queue holds, while the owner keeps reading
// the queue; an answer to a call the owner has ended is unmatched and
// reaches it at once, though no line follows it.
TEST_P(JsonRpcLayerTest, ACallsAnswerComesInItsPlaceBehindAnyNumberOfFrames) {
  for (const int backlog : {1100, 3000}) {
    SCOPED_TRACE(backlog);
    auto out = on_wire([backlog](Wire& w, const Policy&) -> asio::awaitable<Log> {
      auto ex = co_await asio::this_coro::executor;
      auto [failures_tx, failures] = rt::unbounded_channel<CallFailed>(ex);
      Log log;
      auto id = w.peer->try_call("go", json::Value(json::Object{}), failures_tx);
      if (!id) co_return Log{"refused: " + id.error().message};
      json::Value sent = co_await w.next();
      std::string burst;
      for (int i = 0; i < backlog; ++i) burst += fmt::format(R"({{"jsonrpc":"2.0","method":"n","params":{}}})" "\n", i);
      burst += R"({"jsonrpc":"2.0","id":)" + json::to_text(*sent.find("id")) + R"(,"result":"ok"})";
      // The child writes it all at once; the owner reads its queue meanwhile.
      auto child = rt::spawn(ex, w.say(std::move(burst)));
      rt::Select select(w.items, failures);
      // What the owner makes of one item: an answer that is not its call's
      // goes to a request, or is unmatched.
      bool open = true;  // the owner's table of its calls
      auto take = [&w, &open, call = *id](Incoming& item) -> std::string {
        if (auto* answer = std::get_if<incoming::Response>(&item)) {
          if (open && json::to_text(answer->id) == std::to_string(call)) {
            return "answer " + (answer->reply ? json::to_text(*answer->reply) : answer->reply.error().message);
          }
          json::Value other = answer->id;
          return w.peer->deliver(std::move(*answer)) ? "delivered" : "unmatched " + json::to_text(other);
        }
        return describe(item);
      };
      int seen = 0;
      bool in_order = true;
      for (;;) {
        auto picked = co_await select.next_until(rt::Clock::now() + 20s);
        if (!picked) {
          log.push_back(fmt::format("no answer within 20s, after {} notifications", seen));
          break;
        }
        if (picked->index() == 1) {
          log.push_back("write failed");
          break;
        }
        auto& item = std::get<0>(*picked);
        if (!item) {
          log.push_back("closed");
          break;
        }
        if (auto* note = std::get_if<incoming::Notification>(&*item)) {
          in_order = in_order && json::to_text(note->params) == std::to_string(seen);
          ++seen;
          continue;
        }
        log.push_back(fmt::format("{} after {} notifications, in order: {}", take(*item), seen, in_order));
        w.peer->end_call(*id);
        open = false;
        break;
      }
      (void)co_await child.join();
      const std::string late = R"({"jsonrpc":"2.0","id":)" + std::to_string(*id) + R"(,"result":"late"})";
      co_await w.say(late);
      auto picked = co_await select.next_until(rt::Clock::now() + 20s);
      if (!picked) {
        log.push_back("nothing within 20s");
      } else if (picked->index() == 0 && std::get<0>(*picked)) {
        log.push_back(take(*std::get<0>(*picked)));
      } else {
        log.push_back("something else");
      }
      log.push_back(fmt::format("pending {}", w.peer->pending()));
      co_return log;
    });
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, (Log{fmt::format("answer \"ok\" after {} notifications, in order: true", backlog), "unmatched 1",
                         "pending 0"}));
  }
}

// serve() dispatches by method: a request without a handler is answered
// -32601, one with a handler gets its id back, notifications reach theirs.
TEST_P(JsonRpcLayerTest, ServeAnswersUnknownMethodsWithAnError) {
  auto out = on_wire([](Wire& w, const Policy&) -> asio::awaitable<Log> {
    auto ex = co_await asio::this_coro::executor;
    Log log;
    w.peer->on_notification("note", [&log](json::Value params) -> asio::awaitable<void> {
      log.push_back("note " + json::to_text(params));
      co_return;
    });
    w.peer->on_request("ask", [](json::Value params, Responder r) -> asio::awaitable<void> {
      r.result(std::move(params));
      co_return;
    });
    auto served = rt::spawn(ex, w.peer->serve(std::move(w.items)));
    co_await w.say(R"({"jsonrpc":"2.0","method":"note","params":[1]})");
    co_await w.say(R"({"jsonrpc":"2.0","method":"unknown/note","params":{}})");
    co_await w.say(R"({"jsonrpc":"2.0","id":0,"method":"fs/read_text_file","params":{}})");
    co_await w.say(R"({"jsonrpc":"2.0","id":5,"method":"ask","params":{"k":"v"}})");
    for (int i = 0; i < 2; ++i) {
      json::Value answer = co_await w.next();
      log.push_back(json::to_text(answer));
    }
    w.hang_up();
    auto end = co_await served.join();
    log.push_back(end ? fmt::format("served to the end: {}", end->reason) : "serve failed");
    co_return log;
  });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (Log{"note [1]", R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})",
                       R"({"jsonrpc":"2.0","id":5,"result":{"k":"v"}})",
                       fmt::format("served to the end: {}", policy().output_ended)}));
}

// A real child that exits while a request waits: the request fails with the
// policy's closed error, the end is the last item, and later requests fail
// at once.
TEST_P(JsonRpcLayerTest, AChildThatExitsMidRequestFailsWhatWaits) {
  const std::string script =
      "import sys\nsys.stdin.readline()\nprint('{\"jsonrpc\":\"2.0\",\"method\":\"bye\",\"params\":null}')\n"
      "sys.stderr.write('leaving\\n')\n";
  auto out = on_child(VIZE_TEST_PYTHON, {"-u", "-c", script}, [](Child& c, const Policy&) -> asio::awaitable<Log> {
    Log log;
    auto reply = co_await c.peer->request_and_wait("work", json::Value(), 10s);
    log.push_back(reply ? "answered"
                        : fmt::format("{} {} closed: {}", reply.error().code, reply.error().message,
                                      reply.error().kind == Error::Kind::closed));
    log.push_back(fmt::format("pending {}", c.peer->pending()));
    while (auto item = co_await c.items.recv()) log.push_back(describe(*item));
    auto after = co_await c.peer->request_and_wait("after", json::Value(), 10s);
    log.push_back(after ? "answered" : after.error().message);
    co_await c.channel.stderr_done.wait();
    log.push_back("stderr " + c.channel.tail->joined());
    co_return log;
  });
  ASSERT_TRUE(out) << out.error();
  const Policy& p = policy();
  EXPECT_EQ(*out, (Log{fmt::format("{} {} closed: true", p.closed_code, p.closed_message), "pending 0",
                       "notification bye null", fmt::format("closed clean {}", p.output_ended),
                       std::string(p.closed_message), "stderr leaving"}));
}

// Lines go to a real child and back through the channel: CRLF and a last
// unterminated line included; standard error is kept under the tail policy.
TEST_P(JsonRpcLayerTest, TheChannelCarriesLinesBothWaysAndKeepsTheStderrTail) {
  // Echoes its input back, then a CRLF line and a last line without a
  // terminator, and writes 25 lines and a bad byte to stderr.
  const std::string script =
      "cat; printf '{\"method\":\"crlf\"}\\r\\n{\"method\":\"last\"}'; "
      "for i in $(seq 1 25); do echo \"err $i\" >&2; done; printf 'x\\377\\n' >&2";
  auto out = on_child("sh", {"-c", script}, [](Child& c, const Policy&) -> asio::awaitable<Log> {
    for (int i = 1; i <= 3; ++i) {
      const json::Value params(i);
      EXPECT_TRUE(c.peer->try_notify("echo", params));
    }
    c.peer->close();
    EXPECT_EQ(c.peer->try_notify("after close", json::Value()).error().kind, Error::Kind::closed);
    Log lines;
    while (auto item = co_await c.items.recv()) lines.push_back(describe(*item));
    co_await c.channel.input.closed();
    auto status = co_await c.channel.child.wait();
    EXPECT_TRUE(status && status->success());
    co_await c.channel.stderr_done.wait();
    lines.push_back(c.channel.tail->joined(4096));
    co_return lines;
  });
  ASSERT_TRUE(out) << out.error();
  const Policy& p = policy();
  std::string tail;
  const std::size_t kept = std::min<std::size_t>(p.stderr_tail.lines, 26);
  for (std::size_t i = 27 - kept; i <= 25; ++i) tail += fmt::format("err {}\n", i);
  EXPECT_EQ(*out, (Log{"notification echo 1", "notification echo 2", "notification echo 3", "notification crlf null",
                       "notification last null", fmt::format("closed clean {}", p.output_ended), tail + "x\uFFFD"}));
}

INSTANTIATE_TEST_SUITE_P(Policies, JsonRpcLayerTest,
                         ::testing::Values(Named{"Codex", codex::kCodexPolicy}, Named{"Acp", acp::kAcpPolicy}),
                         [](const ::testing::TestParamInfo<Named>& info) { return std::string(info.param.name); });

// ACP's reading of JSON-RPC 2.0: ids of any type echoed, numbering from 1,
// error data, answers without "jsonrpc", lines that are no frame skipped.
class AcpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
  rt::Runtime rt_{2};
};

TEST_F(AcpPeerTest, RequestsAreNumberedAndAnsweredByIdAGivenUpRequestDropsItsAnswer) {
  auto body = [](Wire& w, const Policy&) -> asio::awaitable<Log> {
    auto ex = co_await asio::this_coro::executor;
    auto serve = rt::spawn(ex, w.peer->serve(std::move(w.items)));

    // A request given up by its caller: its late answer goes nowhere.
    auto first = w.peer->request_and_wait("slow", json::Value(json::Object{}), 10s);
    auto gave_up = co_await rt::timeout(20ms, std::move(first));
    EXPECT_FALSE(gave_up) << (gave_up && !*gave_up ? gave_up->error().message : std::string("ok"));
    json::Value sent1 = co_await w.next();
    EXPECT_EQ(json::to_text(sent1), R"({"jsonrpc":"2.0","id":1,"method":"slow","params":{}})");

    auto second = rt::spawn(ex, w.peer->request_and_wait("fast", json::Value(1), 10s));
    json::Value sent2 = co_await w.next();
    EXPECT_EQ(sent2.find("id")->as_unsigned(), 2u);
    co_await w.say(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
    co_await w.say("not json at all");
    co_await w.say(R"([1,2])");
    co_await w.say(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Nope","data":{"why":1}}})");
    auto answer = co_await second.join();
    EXPECT_TRUE(answer && !*answer);
    if (answer && !*answer) {
      EXPECT_EQ(answer->error().code, -32000);
      EXPECT_TRUE(answer->error().is_response());
      EXPECT_EQ(answer->error().to_string(), R"(Nope: {"why":1})");
    }

    auto third = rt::spawn(ex, w.peer->request_and_wait("ok", json::Value(), 10s));
    (void)co_await w.next();
    co_await w.say(R"({"id":3,"result":{"x":true}})");  // no "jsonrpc" member, as some agents do
    auto ok = co_await third.join();
    EXPECT_TRUE(ok && *ok && json::to_text(**ok) == R"({"x":true})");

    // The end of the agent's output: pending requests fail, later ones too.
    auto pending = rt::spawn(ex, w.peer->request_and_wait("never", json::Value(), 10s));
    (void)co_await w.next();
    w.hang_up();
    auto end = co_await serve.join();
    EXPECT_TRUE(end && end->clean);
    auto failed = co_await pending.join();
    EXPECT_TRUE(failed && !*failed && failed->error().message == "connection closed" &&
                failed->error().connection_closed());
    auto refused = co_await w.peer->request_and_wait("after", json::Value(), 10s);
    EXPECT_FALSE(refused);
    co_return Log{};
  };
  ASSERT_TRUE(run_on(rt_, wired(acp::kAcpPolicy, body)));
}

TEST_F(AcpPeerTest, AgentRequestsGetTheirIdBackAndBadUtf8IsRead) {
  auto body = [](Wire& w, const Policy&) -> asio::awaitable<Log> {
    auto ex = co_await asio::this_coro::executor;
    w.peer->on_request("ask", [](json::Value params, Responder r) -> asio::awaitable<void> {
      r.result(std::move(params));
      co_return;
    });
    auto serve = rt::spawn(ex, w.peer->serve(std::move(w.items)));
    co_await w.say(R"({"jsonrpc":"2.0","id":"abc","method":"ask","params":{"k":"v"}})");
    co_await w.say(R"({"jsonrpc":"2.0","id":{"odd":[1]},"method":"ask","params":null})");
    co_await w.say(R"({"jsonrpc":"2.0","id":null,"method":"ask","params":3})");
    std::vector<std::string> answers;
    for (int i = 0; i < 3; ++i) {
      json::Value answer = co_await w.next();
      answers.push_back(json::to_text(answer));
    }
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":"abc","result":{"k":"v"}})",
                                                 R"({"jsonrpc":"2.0","id":{"odd":[1]},"result":null})",
                                                 R"({"jsonrpc":"2.0","id":null,"result":3})"}));

    // Bytes that are not UTF-8 are replaced: the request is answered.
    co_await w.say("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ask\",\"params\":\"x\xff\"}");
    json::Value answer = co_await w.next();
    EXPECT_EQ(json::to_text(answer), "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":\"x\uFFFD\"}");
    w.hang_up();
    auto end = co_await serve.join();
    EXPECT_TRUE(end && end->clean);
    co_return Log{};
  };
  ASSERT_TRUE(run_on(rt_, wired(acp::kAcpPolicy, body)));
}

}  // namespace
}  // namespace jov::providers::jsonrpc
