// A connection's every outcome, one table: what the client sends, the
// answers it gets in order, and whether the connection then serves another
// request or is closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator's count (declared here: not every compiler ships
// its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace jov::http::testing {
namespace {

// The bytes the heap has handed out and not had back (freed blocks in a
// sanitizer's quarantine do not count).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

// A raw client connection: sends bytes, reads answers' heads. Every read
// is bounded by kTimeout.
class RawClient {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes; 0 for the
  // system's. `from`: the loopback address it connects from (127.0.0.1 when
  // unset).
  explicit RawClient(const Endpoint& at, int receive_buffer = 0, const char* from = nullptr)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (!fd_) throw std::runtime_error("socket");
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        throw std::runtime_error("bind");
      }
    }
    if (receive_buffer > 0) ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    const timeval bound{std::chrono::seconds(kTimeout).count(), 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(at.port());
    addr.sin_addr.s_addr = htonl(at.address().to_v4().to_uint());
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect");
    }
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads the next answer's head: its status code, or 0 when the
  // connection ended (or nothing came in time) before a whole head.
  int read_head() {
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char c = 0;
      if (::recv(fd_.get(), &c, 1, 0) != 1) return 0;
      head.push_back(c);
    }
    return head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0;
  }

  // Waits for the first byte of an answer: true when one came.
  bool read_byte() {
    char c = 0;
    return ::recv(fd_.get(), &c, 1, 0) == 1;
  }

 private:
  base::UniqueFd fd_;
};

struct Case {
  const char* name;
  std::string sent;
  std::vector<Status> answers;  // in order; 100 Continue included
  std::string then;             // sent once the first answer has come
  bool stays_open;              // serves another request afterwards
};

TEST(Connection, EveryOutcomeOfARequest) {
  constexpr std::size_t kLimit = 16;
  Routes routes;
  // Echoes the body; 413 when it was over the limit.
  routes.post("/p", [](const Request& req) -> asio::awaitable<Response> {
    if (req.body_too_large()) co_return Response::text(Status::payload_too_large, "too large");
    co_return Response::text(Status::ok, req.body());
  });
  routes.get("/a", reply("a"));
  routes.body_limit(kLimit);
  Routes big;
  big.post("/big", reply("big"));
  big.body_limit(1024);
  routes.merge(std::move(big));
  Routes guarded;
  guarded.post("/guarded", reply("in"));
  guarded.head_check([](Request& req) -> std::optional<Response> {
    if (req.header("authorization") == "ok") return std::nullopt;
    return Response::text(Status::unauthorized, "who are you");
  });
  routes.merge(std::move(guarded));
  ServerOptions options;
  options.body_stall_timeout = std::chrono::milliseconds(300);
  // Room for one body of /p, not for a large one of /big. (No head check
  // here vouches for its caller: every body draws on the strangers' allowance.)
  options.stranger_body_budget = 32;
  TestServer server(Router::build(std::move(routes)).value(), options);

  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::vector<Case> cases = {
      {"refused from the head, no body pending", "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" + get,
       {Status::unauthorized, Status::ok}, "", true},
      {"refused from the head, body pending: no 100 Continue, closed",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
       {Status::unauthorized}, "", false},
      {"a pipelined request after a refused body is not taken for a request",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello" + get, {Status::unauthorized}, "", false},
      {"no route, body pending", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n",
       {Status::not_found}, "", false},
      {"wrong method, body pending", "PUT /a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n",
       {Status::method_not_allowed}, "", false},
      {"admitted, with Expect", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n",
       {Status::continue_, Status::ok}, "abc", true},
      {"chunked", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + get,
       {Status::ok, Status::ok}, "", true},
      {"announced over the limit: not read, answered, closed",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n", {Status::payload_too_large},
       "", false},
      {"chunked over the limit",
       "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'x') + "\r\n0\r\n\r\n",
       {Status::payload_too_large}, "", false},
      {"over the body budget: 503 from the head",
       "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n",
       {Status::service_unavailable}, "", false},
      {"stalled body", "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", {Status::request_timeout}, "",
       false},
      {"malformed chunked body", "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       {Status::bad_request}, "", false},
      {"malformed head", "GET / HTTP/9\r\n\r\n", {Status::bad_request}, "", false},
      {"connection: close", "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {Status::ok}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.endpoint());
    client.send_raw(c.sent);
    for (std::size_t i = 0; i < c.answers.size(); ++i) {
      StringResponse res = client.read_response();
      EXPECT_EQ(res.result(), c.answers[i]);
      if (i == 0 && !c.then.empty()) client.send_raw(c.then);
      if (i + 1 == c.answers.size()) {
        EXPECT_EQ(res.keep_alive(), c.stays_open);
      }
    }
    if (c.stays_open) {
      client.send_raw(get);
      EXPECT_EQ(client.read_response().body(), "a");
    } else {
      client.shutdown_send();
      EXPECT_TRUE(client.dropped_by_server());
    }
  }
}

// Answers sharing one body (one rendering of a large document sent to
// many clients) are written from it: readers that take their answers slowly
// cost the heap nothing like a copy each.
TEST(Connection, AnswersSharingOneBodyAreWrittenFromItWithoutACopy) {
  constexpr std::size_t kBody = 16 * 1024 * 1024;  // far more than the socket buffers take
  constexpr int kReaders = 8;
  const auto text = std::make_shared<const std::string>(kBody, 'x');
  Routes routes;
  routes.get("/shared",
             [text](const Request&) -> asio::awaitable<Response> { co_return Response::json(Status::ok, text); });
  TestServer server(Router::build(std::move(routes)).value());
  const std::size_t before = heap_in_use();
  {
    // Each reads the first byte of its answer, then nothing: the write of
    // every answer is under way.
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<RawClient>(server.endpoint(), 4096));
      readers.back()->send("GET /shared HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(readers.back()->read_byte());
    }
    const std::size_t now = heap_in_use();
    const std::size_t grown = now > before ? now - before : 0;
    EXPECT_LT(grown, 2 * kBody) << kReaders << " answers being written hold " << grown << " bytes";
  }
}

// What the body budgets hold: only bodies being read, only of routes that
// take one, and those of callers no head check vouched for apart, within an
// allowance of their own. Each case on a fresh server: the holders' requests
// are sent first, each on its own connection that stays open (each has had
// the first answer's head it expects: 100 Continue once its body's room is
// taken, 200 once its answer has begun), then the probe, whose final status
// tells whether its body found room.
TEST(Connection, TheBodyBudgetsHoldOnlyBodiesBeingRead) {
  auto with_body = [](std::string head, std::size_t n) {
    return head + "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'b');
  };
  auto announcing = [](std::string head, std::size_t n) {
    return head + "Content-Length: " + std::to_string(n) + "\r\nExpect: 100-continue\r\n\r\n";
  };
  // Requests with credentials (the head check below vouches for them) and
  // without.
  const std::string known = "Host: x\r\nAuthorization: ok\r\n";
  const std::string get_stream = "GET /events HTTP/1.1\r\n" + known;
  const std::string post_stream = "POST /events HTTP/1.1\r\n" + known;
  const std::string post = "POST /p HTTP/1.1\r\n" + known;
  const std::string stranger_post = "POST /p HTTP/1.1\r\nHost: x\r\n";
  struct Holder {
    std::string sent;
    int first;                   // the status of the first answer's head
    const char* from = nullptr;  // its source address; 127.0.0.1 when unset
  };
  struct BudgetCase {
    const char* name;
    std::vector<Holder> holders;
    std::string probe;
    int status;
    const char* probe_from = nullptr;
  };
  // The strangers' allowance below is 5000 bytes: one address holds at most
  // 625 of it, or a single body.
  auto from_one_address = [&](int n, std::size_t each) {
    std::vector<Holder> out;
    for (int i = 0; i < n; ++i) out.push_back({announcing(stranger_post, each), i == 0 ? 100 : 503, "127.0.0.2"});
    return out;
  };
  const std::vector<BudgetCase> cases = {
      {"streams opened with bodies hold nothing",
       {{with_body(get_stream, 8000), 200}, {with_body(get_stream, 8000), 200}},
       with_body(post, 6000),
       200},
      {"a body is given back once read, however long its answer lasts",
       {{with_body(post_stream, 8000), 200}, {with_body(post_stream, 8000), 200}},
       with_body(post, 6000),
       200},
      {"a GET announcing more than the whole budget is answered without its body",
       {},
       announcing("GET /a HTTP/1.1\r\n" + known, 1000000),
       200},
      {"a HEAD the same", {}, announcing("HEAD /a HTTP/1.1\r\n" + known, 1000000), 200},
      {"a body being read holds its room: no room left, 503 from the head",
       {{announcing(post, 15000), 100}},
       with_body(post, 6000),
       503},
      {"strangers hold their own allowance: past it, 503 from the head",
       {{announcing(stranger_post, 5000), 100}},
       with_body(stranger_post, 1000),
       503},
      {"strangers holding all of their allowance leave the budget whole",
       {{announcing(stranger_post, 5000), 100}},
       with_body(post, 20000),
       200},
      {"bodies with credentials do not take the strangers' allowance",
       {{announcing(post, 20000), 100}},
       with_body(stranger_post, 5000),
       200},
      {"strangers from one address hold at most an eighth of the allowance; another address gets in",
       from_one_address(8, 600),
       with_body(stranger_post, 4000),
       200,
       "127.0.0.3"},
      {"a single body from one address may take more than its share",
       {{announcing(stranger_post, 4000), 100, "127.0.0.2"}},
       with_body(stranger_post, 1000),
       200,
       "127.0.0.3"},
      {"but then that address gets no second one",
       {{announcing(stranger_post, 2000), 100, "127.0.0.2"}},
       with_body(stranger_post, 100),
       503,
       "127.0.0.2"},
      {"the share is of the strangers' allowance only: paired bodies from that address still fit",
       from_one_address(1, 4000),
       with_body(post, 15000),
       200,
       "127.0.0.2"},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context feed_ctx;
    auto idle = std::make_shared<Feed>(feed_ctx.get_executor(), 1);  // never fed: streams stay open
    auto stream = [idle](const Request&) -> asio::awaitable<Response> {
      SseSource source = [idle]() -> asio::awaitable<std::optional<SseItem>> {
        auto [ec, item] = co_await idle->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return item;
      };
      co_return Response::event_stream(std::move(source));
    };
    Routes routes;
    routes.get("/events", stream);
    routes.post("/events", stream);
    routes.post("/p", reply("p"));
    routes.get("/a", reply("a"));
    routes.head_check([](Request& req) -> std::optional<Response> {
      if (req.header("authorization") == "ok") req.vouch();
      return std::nullopt;
    });
    ServerOptions options;
    options.body_budget = 20000;
    options.stranger_body_budget = 5000;
    TestServer server(Router::build(std::move(routes)).value(), options);
    std::vector<std::unique_ptr<RawClient>> holders;
    for (const Holder& h : c.holders) {
      holders.push_back(std::make_unique<RawClient>(server.endpoint(), 0, h.from));
      holders.back()->send(h.sent);
      ASSERT_EQ(holders.back()->read_head(), h.first) << "holder " << holders.size();
    }
    RawClient probe(server.endpoint(), 0, c.probe_from);
    probe.send(c.probe);
    int status = probe.read_head();
    while (status == 100) status = probe.read_head();
    EXPECT_EQ(status, c.status);
    idle->close();
  }
}

}  // namespace
}  // namespace jov::http::testing
