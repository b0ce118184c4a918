// A connection's every outcome, one table: what the client sends, the
// answers it gets in order, and whether the connection then serves another
// request or is closed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture.h"

namespace jov::http::testing {
namespace {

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
  options.body_budget = 32;  // room for one body of /p, not for a large one of /big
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

}  // namespace
}  // namespace jov::http::testing
