// The JSON-RPC layer against a peer played by the test over in-memory lines.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "acp_test_util.h"
#include "json/parse.h"
#include "json/write.h"
#include "providers/acp/rpc.h"
#include "rt/task.h"
#include "rt/time.h"

namespace jov::providers::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;

// The peer's side of a connection: what we wrote, and a way to answer.
struct Peer {
  // Lines the connection wrote, in the order it wrote them.
  rt::Receiver<std::string> written;
  // Feeds lines to the connection's serve loop. Replacing it with a null sender is how the test
  // ends the agent's output.
  rt::UnboundedSender<LineItem> reply;

  // Returns the next written line, parsed. A closed channel yields the string "closed", so a
  // following expectation fails instead of the coroutine stopping.
  asio::awaitable<json::Value> next() {
    auto line = co_await written.recv();
    if (!line) co_return json::Value("closed");
    co_return *json::parse(*line);
  }
  void say(std::string line) {
    LineItem item = std::move(line);
    (void)reply.send(std::move(item));
  }
};

struct Pair {
  std::shared_ptr<RpcConnection> conn;
  LineStream stream;
  Peer peer;
};

// Wires a connection to two in-memory channels: what it writes arrives at peer.written, and what
// the peer says arrives on stream, which serve reads.
Pair make_pair(const asio::any_io_executor& ex) {
  auto [line_tx, line_rx] = rt::unbounded_channel<std::string>(ex);
  auto [item_tx, item_rx] = rt::unbounded_channel<LineItem>(ex);
  auto conn = std::make_shared<RpcConnection>("test", LineSink(std::move(line_tx)));
  return Pair{std::move(conn), std::move(item_rx), Peer{std::move(line_rx), std::move(item_tx)}};
}

class RpcTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

TEST_F(RpcTest, RequestsAreNumberedAndAnsweredByIdAGivenUpRequestDropsItsAnswer) {
  auto body = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_pair(ex);
    auto serve = rt::spawn(ex, p.conn->serve(std::move(p.stream)));

    // A request given up by its caller: its late answer goes nowhere.
    auto first = p.conn->request("slow", json::Value(json::Object{}));
    // The 20 ms timeout gives up on request id 1 before any answer exists, so its later answer has
    // no waiter.
    auto gave_up = co_await rt::timeout(20ms, std::move(first));
    EXPECT_FALSE(gave_up);
    json::Value sent1 = co_await p.peer.next();
    EXPECT_EQ(json::to_text(sent1), R"({"jsonrpc":"2.0","id":1,"method":"slow","params":{}})");

    auto second = rt::spawn(ex, p.conn->request("fast", json::Value(1)));
    json::Value sent2 = co_await p.peer.next();
    EXPECT_EQ(sent2.find("id")->as_unsigned(), 2u);
    // The late answer to id 1, a line that is not JSON and a line that is not an object are all
    // passed over. serve keeps running, and only the id 2 error reaches the second request.
    p.peer.say(R"({"jsonrpc":"2.0","id":1,"result":"late"})");
    p.peer.say("not json at all");
    p.peer.say(R"([1,2])");
    p.peer.say(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Nope","data":{"why":1}}})");
    auto answer = co_await second.join();
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_FALSE(*answer);
      if (!*answer) {
        EXPECT_EQ(answer->error().code, -32000);
        // to_string joins the message and the compact JSON of data with ": ".
        EXPECT_EQ(answer->error().to_string(), R"(Nope: {"why":1})");
      }
    }

    auto third = rt::spawn(ex, p.conn->request("ok", json::Value()));
    (void)co_await p.peer.next();
    p.peer.say(R"({"id":3,"result":{"x":true}})");  // no "jsonrpc" member, as some agents do
    auto ok = co_await third.join();
    EXPECT_TRUE(ok && *ok && json::to_text(**ok) == R"({"x":true})");

    // The end of the agent's output: pending requests fail, later ones too.
    auto pending = rt::spawn(ex, p.conn->request("never", json::Value()));
    (void)co_await p.peer.next();
    // Dropping the sender ends the stream. serve then reports a clean end, and the request still
    // waiting fails with "connection closed".
    p.peer.reply = rt::UnboundedSender<LineItem>(nullptr);
    auto end = co_await serve.join();
    EXPECT_TRUE(end && end->clean);
    auto failed = co_await pending.join();
    EXPECT_TRUE(failed && !*failed && failed->error().message == "connection closed");
    // Once serve has ended, a new request fails instead of waiting forever.
    auto after = p.conn->request("after", json::Value());
    auto refused = co_await std::move(after);
    EXPECT_FALSE(refused);
  };
  ASSERT_TRUE(run_on(rt_, body(rt_.executor())));
}

TEST_F(RpcTest, AgentRequestsGetTheirIdBackAndUnknownMethodsAreRefused) {
  auto body = [](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto p = make_pair(ex);
    std::vector<std::string> notes;
    p.conn->on_notification("note", [&notes](json::Value params) -> asio::awaitable<void> {
      notes.push_back(json::to_text(params));
      co_return;
    });
    p.conn->on_request("ask", [](json::Value params, Responder r) -> asio::awaitable<void> {
      r.result(std::move(params));
      co_return;
    });
    auto serve = rt::spawn(ex, p.conn->serve(std::move(p.stream)));
    // Of these five lines, only three get replies, in order: the echoed ask, a method-not-found
    // refusal for the request with no handler, and the ask whose object id is echoed unchanged.
    // The unknown notification gets no reply, since the first reply is the ask's.
    p.peer.say(R"({"jsonrpc":"2.0","method":"note","params":[1]})");
    p.peer.say(R"({"jsonrpc":"2.0","method":"unknown/note","params":{}})");
    p.peer.say(R"({"jsonrpc":"2.0","id":"abc","method":"ask","params":{"k":"v"}})");
    p.peer.say(R"({"jsonrpc":"2.0","id":0,"method":"fs/read_text_file","params":{}})");
    p.peer.say(R"({"jsonrpc":"2.0","id":{"odd":[1]},"method":"ask","params":null})");
    json::Value a = co_await p.peer.next();
    json::Value b = co_await p.peer.next();
    json::Value c = co_await p.peer.next();
    EXPECT_EQ(json::to_text(a), R"({"jsonrpc":"2.0","id":"abc","result":{"k":"v"}})");
    EXPECT_EQ(json::to_text(b), R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Method not found"}})");
    EXPECT_EQ(json::to_text(c), R"({"jsonrpc":"2.0","id":{"odd":[1]},"result":null})");
    // Only the notification with a registered handler is recorded, with its params as written.
    EXPECT_EQ(notes, (std::vector<std::string>{"[1]"}));

    // A LineItem holding an error ends serve with clean false and that error text.
    LineItem broken = std::unexpected(std::string("stream did not contain valid UTF-8"));
    (void)p.peer.reply.send(std::move(broken));
    auto end = co_await serve.join();
    EXPECT_TRUE(end && !end->clean && end->error == "stream did not contain valid UTF-8");
  };
  ASSERT_TRUE(run_on(rt_, body(rt_.executor())));
}

}  // namespace
}  // namespace jov::providers::acp
