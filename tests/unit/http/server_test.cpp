#include "http/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>

#include "fixture.h"
#include "rt/task.h"

namespace jov::http::testing {
namespace {

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A handler that signals `entered`, then waits for `gate` before answering.
Handler gated(std::shared_ptr<Gate> gate, std::shared_ptr<std::promise<void>> entered) {
  return [gate, entered](const Request&) -> asio::awaitable<Response> {
    entered->set_value();
    co_await gate->async_receive(asio::use_awaitable);
    co_return Response::text(Status::ok, "done");
  };
}

TEST(Server, KeepsTheConnectionForASecondRequestAndKnowsThePeer) {
  Routes routes;
  routes.get("/peer", [](const Request& req) -> asio::awaitable<Response> {
    co_return Response::text(Status::ok, fmt::format("{}:{}", req.peer().address().to_string(), req.peer().port()));
  });
  routes.get("/none", [](const Request&) -> asio::awaitable<Response> { co_return Response(Status::no_content); });
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());
  const std::string me = fmt::format("127.0.0.1:{}", client.local_endpoint().port());
  for (int i = 0; i < 2; ++i) {
    StringResponse res = client.request(bhttp::verb::get, "/peer");
    EXPECT_EQ(res.result(), Status::ok);
    EXPECT_TRUE(res.keep_alive());
    EXPECT_EQ(res.body(), me);
    // A 204 carries no length field, and the connection goes on after it.
    res = client.request(bhttp::verb::get, "/none");
    EXPECT_EQ(res.result(), Status::no_content);
    EXPECT_EQ(res.count(bhttp::field::content_length), 0u);
  }
}

// A file body goes out in chunks with its length announced; HEAD gets the
// length alone; a file that turns out shorter than announced ends the
// connection instead of leaving the client waiting for the rest.
TEST(Server, StreamsAFileBody) {
  char path[] = "/tmp/vize-file-body-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  for (int i = 0; content.size() < 600 * 1024; ++i) content += fmt::format("line {}\n", i);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  const std::string name = path;
  auto open_body = [name](std::uint64_t announced) {
    return FileBody{base::UniqueFd(::open(name.c_str(), O_RDONLY | O_CLOEXEC)), announced};
  };
  Routes routes;
  routes.get("/file", [&](const Request&) -> asio::awaitable<Response> {
    Response res = Response::file(Status::ok, open_body(content.size()));
    res.headers().set(Field::content_type, "text/plain");
    co_return res;
  });
  routes.get("/short", [&](const Request&) -> asio::awaitable<Response> {
    co_return Response::file(Status::ok, open_body(content.size() + 10));
  });
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());
  for (int i = 0; i < 2; ++i) {
    StringResponse res = client.request(bhttp::verb::get, "/file");
    EXPECT_EQ(res.result(), Status::ok);
    EXPECT_EQ(res[bhttp::field::content_length], std::to_string(content.size()));
    EXPECT_EQ(res[bhttp::field::content_type], "text/plain");
    EXPECT_TRUE(res.keep_alive());
    EXPECT_TRUE(res.body() == content);
  }
  StringResponse head = client.request(bhttp::verb::head, "/file");
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(content.size()));
  EXPECT_TRUE(head.body().empty());

  Client cut(server.endpoint());
  cut.send_raw("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(cut.closed_by_server());
  ::unlink(path);
}

TEST(Server, AnswersMalformedRequestsAndCloses) {
  struct Case {
    std::string raw;
    Status status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"NOT HTTP AT ALL\r\n\r\n", Status::bad_request, "bad request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", Status::bad_request, "invalid request target"},
      {"GET /a#frag HTTP/1.1\r\nHost: x\r\n\r\n", Status::bad_request, "invalid request target"},
      {"GET /a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       Status::request_header_fields_too_large, "request header fields too large"},
  };
  Routes routes;
  routes.get("/a", reply("a"));
  TestServer server(Router::build(std::move(routes)).value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 40));
    Client client(server.endpoint());
    client.send_raw(c.raw);
    StringResponse res = client.read_response();
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_TRUE(client.closed_by_server());
  }
}

// A body framed by a coding the server does not read must not be taken for
// the next request on the connection: the request is refused and the
// connection closed, so the smuggled "GET /a" inside the body never runs.
TEST(Server, RefusesTransferCodingsItCannotReadAndCloses) {
  struct Case {
    std::string head;
    Status status;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding: gzip\r\n", Status::bad_request},
      {"Transfer-Encoding: identity\r\n", Status::bad_request},
      {"Transfer-Encoding: chunked, identity\r\n", Status::bad_request},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", Status::bad_request},
      {"Transfer-Encoding: chunked, chunked\r\n", Status::bad_request},
      {"Transfer-Encoding: x-unknown\r\n", Status::bad_request},
      {"Transfer-Encoding: \r\n", Status::bad_request},
      {"Transfer-Encoding: ,\r\n", Status::bad_request},
      {"Transfer-Encoding: gzip, chunked\r\n", Status::not_implemented},
      {"Transfer-Encoding: x-unknown, chunked\r\n", Status::not_implemented},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", Status::not_implemented},
  };
  auto ran = std::make_shared<std::atomic<int>>(0);
  Routes routes;
  routes.get("/a", [ran](const Request&) -> asio::awaitable<Response> {
    ++*ran;
    co_return Response::text(Status::ok, "a");
  });
  routes.post("/p", reply("p"));
  TestServer server(Router::build(std::move(routes)).value());
  const std::string smuggled = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    Client client(server.endpoint());
    client.send_raw("POST /p HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + smuggled);
    client.shutdown_send();
    StringResponse res = client.read_response();
    EXPECT_EQ(res.result(), c.status);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.closed_by_server());
  }
  // HTTP/1.0 has no transfer codings at all.
  Client old(server.endpoint());
  old.send_raw("POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n");
  old.shutdown_send();
  EXPECT_EQ(old.read_response().result(), Status::bad_request);
  EXPECT_TRUE(old.closed_by_server());
  EXPECT_EQ(ran->load(), 0);

  // Plain chunked, in any letter case, is read.
  Client fine(server.endpoint());
  fine.send_raw("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n" + smuggled);
  EXPECT_EQ(fine.read_response().body(), "p");
  EXPECT_EQ(fine.read_response().body(), "a");
  EXPECT_EQ(ran->load(), 1);
}

// A request its route's head check refuses is answered from its head alone:
// no 100 Continue, no byte of the body awaited or taken in beyond a little
// drained before the close. A refused request without a body keeps the
// connection; one the check admits has its body read as always.
TEST(Server, RefusesAtTheHeadWithoutReadingTheBody) {
  constexpr std::size_t kLimit = 64 * 1024 * 1024;
  auto ran = std::make_shared<std::atomic<int>>(0);
  Routes routes;
  routes.post("/up", [ran](const Request& req) -> asio::awaitable<Response> {
    ++*ran;
    co_return Response::text(Status::ok, req.body());
  });
  routes.body_limit(kLimit).head_check([](Request& req) -> std::optional<Response> {
    if (req.header("authorization") == "ok") return std::nullopt;
    return Response::text(Status::unauthorized, "who are you");
  });
  TestServer server(Router::build(std::move(routes)).value());

  const std::string head = "POST /up HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string fields;
    bool body_pending;
  };
  const std::vector<Case> cases = {
      {fmt::format("Content-Length: {}\r\n", kLimit), true},
      {fmt::format("Content-Length: {}\r\nExpect: 100-continue\r\n", kLimit), true},
      {"Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n", true},
      {"Content-Length: 0\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    Client client(server.endpoint());
    client.send_raw(head + c.fields + "\r\n");
    StringResponse res = client.read_response();
    EXPECT_EQ(res.result(), Status::unauthorized);
    EXPECT_EQ(res.body(), "who are you");
    EXPECT_EQ(res.keep_alive(), !c.body_pending);
    if (!c.body_pending) {
      client.send_raw(head + c.fields + "\r\n");
      EXPECT_EQ(client.read_response().result(), Status::unauthorized);
      continue;
    }
    // What the client sends now meets a connection the server has closed
    // after reading a little: the write fails long before the body's end
    // (socket buffers hold a few MiB at most).
    const std::string chunk(1024 * 1024, 'x');
    std::size_t sent = 0;
    boost::system::error_code failed;
    try {
      while (sent < kLimit) {
        client.send_raw(chunk);
        sent += chunk.size();
      }
    } catch (const boost::system::system_error& e) {
      failed = e.code();
    }
    EXPECT_LT(sent, kLimit / 2);
    EXPECT_TRUE(failed == asio::error::broken_pipe || failed == asio::error::connection_reset) << failed.message();
  }
  EXPECT_EQ(ran->load(), 0);

  // Admitted: continued, read and answered.
  Client client(server.endpoint());
  client.send_raw(head + "authorization: ok\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.read_response().result(), Status::continue_);
  client.send_raw("abc");
  StringResponse res = client.read_response();
  EXPECT_EQ(res.result(), Status::ok);
  EXPECT_EQ(res.body(), "abc");
  EXPECT_EQ(ran->load(), 1);
}

TEST(EventStream, SendsTheHeadAtOnceThenItemsInOrder) {
  Routes routes;
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  asio::io_context feed_ctx;  // the feed is thread-safe; its executor only runs completions
  auto feed = std::make_shared<Feed>(feed_ctx.get_executor(), 16);
  routes.get("/events", feed_stream(feed, gone));
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());

  // Nothing has been sent yet, so the head must come without any item.
  auto head = client.open_stream("/events");
  EXPECT_EQ(head.result(), Status::ok);
  EXPECT_EQ(head[bhttp::field::content_type], "text/event-stream");
  EXPECT_EQ(head[bhttp::field::cache_control], "no-cache");

  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, SseEvent{"1", "core", R"({"a":1})"}));
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, SseComment{"hb"}));
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, SseEvent{std::nullopt, "resync", "one\ntwo"}));
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, SseEvent{"2", "core", "x"}));
  EXPECT_EQ(client.read_stream_until("data: x\n\n"),
            "id: 1\nevent: core\ndata: {\"a\":1}\n\n"
            ": hb\n\n"
            "event: resync\ndata: one\ndata: two\n\n"
            "id: 2\nevent: core\ndata: x\n\n");

  // The source ends: the stream ends with its last chunk.
  feed->close();
  EXPECT_TRUE(client.read_stream_to_end());
  EXPECT_TRUE(ready(done));
}

TEST(EventStream, ReleasesTheSourceWhenTheClientLeaves) {
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  asio::io_context feed_ctx;
  auto feed = std::make_shared<Feed>(feed_ctx.get_executor(), 16);
  Routes routes;
  routes.get("/events", feed_stream(feed, gone));
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());
  client.open_stream("/events");
  // The source is parked on an empty feed; only the disconnect can end it.
  client.close();
  EXPECT_TRUE(ready(done));
}

TEST(Server, StopClosesIdleConnectionsEndsStreamsAndLetsRequestsFinish) {
  auto gone = std::make_shared<std::promise<void>>();
  auto stream_done = gone->get_future();
  auto entered = std::make_shared<std::promise<void>>();
  auto slow_entered = entered->get_future();
  asio::io_context side_ctx;
  auto feed = std::make_shared<Feed>(side_ctx.get_executor(), 16);
  auto gate = std::make_shared<Gate>(side_ctx.get_executor(), 1);
  Routes routes;
  routes.get("/events", feed_stream(feed, gone));
  routes.get("/ping", reply("pong"));
  routes.get("/slow", gated(gate, entered));
  TestServer server(Router::build(std::move(routes)).value());

  Client idle(server.endpoint());
  EXPECT_TRUE(idle.request(bhttp::verb::get, "/ping").keep_alive());
  Client streaming(server.endpoint());
  streaming.open_stream("/events");
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, SseEvent{"1", "core", "a"}));
  streaming.read_stream_until("data: a\n\n");
  Client busy(server.endpoint());
  busy.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(slow_entered.wait_for(kTimeout), std::future_status::ready);

  auto stopping = server.stop_async(std::chrono::seconds(5));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(streaming.read_stream_to_end());
  EXPECT_TRUE(ready(stream_done));
  // The request in progress holds the stop until it is answered.
  EXPECT_NE(stopping.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_TRUE(gate->try_send(boost::system::error_code{}));
  StringResponse res = busy.read_response();
  EXPECT_EQ(res.body(), "done");
  EXPECT_TRUE(busy.closed_by_server());

  ASSERT_EQ(stopping.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(stopping.get().forced, 0u);
  EXPECT_THROW(Client late(server.endpoint()), std::exception);
}

TEST(Server, StopCancelsWhatOutlivesTheGracePeriod) {
  auto entered = std::make_shared<std::promise<void>>();
  auto stuck_entered = entered->get_future();
  asio::io_context side_ctx;
  auto gate = std::make_shared<Gate>(side_ctx.get_executor(), 1);  // never opened
  Routes routes;
  routes.get("/stuck", gated(gate, entered));
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());
  client.send_raw("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(stuck_entered.wait_for(kTimeout), std::future_status::ready);

  StopReport report = server.stop(std::chrono::milliseconds(100));
  EXPECT_EQ(report.forced, 1u);
  EXPECT_EQ(report.abandoned, 0u);  // the handler's wait was cancelled
  EXPECT_TRUE(client.closed_by_server());
}

TEST(EventStream, DrainingStreamOutlivesTheStopUntilItsSourceEnds) {
  auto drain_gone = std::make_shared<std::promise<void>>();
  auto now_gone = std::make_shared<std::promise<void>>();
  asio::io_context side_ctx;
  auto drain_feed = std::make_shared<Feed>(side_ctx.get_executor(), 16);
  auto now_feed = std::make_shared<Feed>(side_ctx.get_executor(), 16);
  Routes routes;
  routes.get("/drain", feed_stream(drain_feed, drain_gone, StreamStop::drain));
  routes.get("/now", feed_stream(now_feed, now_gone, StreamStop::end_now));
  TestServer server(Router::build(std::move(routes)).value());
  Client draining(server.endpoint());
  draining.open_stream("/drain");
  Client ending(server.endpoint());
  ending.open_stream("/now");

  auto stopping = server.stop_async(std::chrono::seconds(5));
  EXPECT_TRUE(ending.read_stream_to_end());  // the stop has reached the streams
  ASSERT_TRUE(drain_feed->try_send(boost::system::error_code{}, SseEvent{"9", "core", "late"}));
  EXPECT_EQ(draining.read_stream_until("data: late\n\n"), "id: 9\nevent: core\ndata: late\n\n");
  drain_feed->close();
  EXPECT_TRUE(draining.read_stream_to_end());
  ASSERT_EQ(stopping.wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(stopping.get().forced, 0u);
}

// A head must arrive within the header deadline (idle keep-alive time
// included), and a body may not stall longer than the stall deadline.
TEST(Server, ClosesConnectionsWhoseHeadOrBodyDoesNotArrive) {
  Routes routes;
  routes.get("/a", reply("a"));
  routes.post("/p", reply("p"));
  ServerOptions options;
  options.header_timeout = std::chrono::seconds(1);
  options.body_stall_timeout = std::chrono::seconds(1);
  TestServer server(Router::build(std::move(routes)).value(), options);

  struct Case {
    std::string sent;
    std::optional<Status> answer;  // unset: closed without a word
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"GET /a HTTP/1.1\r\nHost:", Status::request_timeout},
      {"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", Status::request_timeout},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", Status::request_timeout},
  };
  // All at once: each waits for its own deadline.
  std::vector<std::unique_ptr<Client>> clients;
  for (const Case& c : cases) {
    clients.push_back(std::make_unique<Client>(server.endpoint()));
    if (!c.sent.empty()) clients.back()->send_raw(c.sent);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sent);
    if (cases[i].answer) {
      StringResponse res = clients[i]->read_response();
      EXPECT_EQ(res.result(), *cases[i].answer);
      EXPECT_FALSE(res.keep_alive());
    }
    EXPECT_TRUE(clients[i]->closed_by_server());
  }

  // A keep-alive connection gets a fresh deadline for each request, and a
  // body that keeps trickling in is not cut off, however long they last in
  // all. Each goes on until two witnesses opened after they began have been
  // closed for want of a head and of a body: a deadline has passed since
  // they began, and the two are still served.
  Client steady(server.endpoint());
  EXPECT_EQ(steady.request(bhttp::verb::get, "/a").body(), "a");
  Client trickling(server.endpoint());
  trickling.send_raw("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::atomic<bool> passed = false;
  std::thread witnesses([&server, &passed] {
    Client headless(server.endpoint());
    Client bodiless(server.endpoint());
    bodiless.send_raw("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
    EXPECT_TRUE(headless.closed_by_server());
    EXPECT_EQ(bodiless.read_response().result(), Status::request_timeout);
    passed = true;
  });
  // Paced by the requests, not by a clock: each byte of the body goes after
  // an answer.
  std::size_t rounds = 0;
  for (; !passed; ++rounds) {
    EXPECT_EQ(steady.request(bhttp::verb::get, "/a").body(), "a");
    trickling.send_raw("1\r\nx\r\n");
  }
  witnesses.join();
  EXPECT_GT(rounds, 0u);
  EXPECT_EQ(steady.request(bhttp::verb::get, "/a").body(), "a");
  trickling.send_raw("0\r\n\r\n");
  EXPECT_EQ(trickling.read_response().body(), "p");
}

// Beyond the cap a new connection is turned away at once; what is open
// (an event stream here) stays, and room comes back when a connection ends.
TEST(Server, TurnsAwayConnectionsBeyondTheCapAndKeepsTheOpenOnes) {
  auto gone = std::make_shared<std::promise<void>>();
  asio::io_context side_ctx;
  auto feed = std::make_shared<Feed>(side_ctx.get_executor(), 16);
  Routes routes;
  routes.get("/events", feed_stream(feed, gone));
  routes.get("/a", reply("a"));
  ServerOptions options;
  options.max_connections = 2;
  TestServer server(Router::build(std::move(routes)).value(), options);

  Client streaming(server.endpoint());
  streaming.open_stream("/events");
  auto idle = std::make_unique<Client>(server.endpoint());
  EXPECT_EQ(idle->request(bhttp::verb::get, "/a").body(), "a");
  for (int i = 0; i < 3; ++i) {
    Client extra(server.endpoint());
    StringResponse res = extra.read_response();
    EXPECT_EQ(res.result(), Status::service_unavailable);
    EXPECT_EQ(res.body(), "too many connections\n");
    EXPECT_TRUE(extra.closed_by_server());
  }
  ASSERT_TRUE(feed->try_send(boost::system::error_code{}, SseEvent{"1", "core", "still here"}));
  streaming.read_stream_until("data: still here\n\n");

  idle.reset();  // frees a place once the server sees it go
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    Client next(server.endpoint());
    next.send_raw("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    served = next.read_response().result() == Status::ok;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
}

TEST(Server, ConnectionCapLeavesAReserveOfDescriptors) {
  struct Case {
    std::uint64_t limit;
    std::size_t cap;
  };
  for (const Case& c : std::vector<Case>{{0, 1}, {20, 1}, {64, 32}, {256, 192}, {1024, 768}, {65536, 64512}}) {
    EXPECT_EQ(connection_cap(c.limit), c.cap) << c.limit;
  }
}

asio::awaitable<void> stop_server(std::shared_ptr<Server> server, std::chrono::milliseconds grace) {
  (void)co_await server->stop(grace);
}

// The stop runs by itself: its caller may be aborted the moment the grace
// ends (the forced close then runs) without cutting the stop short. Run a
// few times, since the old fault struck about one time in four.
TEST(Server, StopCompletesWhenItsCallerIsAbortedAtTheGracePeriodsEnd) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto gone = std::make_shared<std::promise<void>>();
    auto stream_done = gone->get_future();
    asio::io_context side_ctx;
    auto feed = std::make_shared<Feed>(side_ctx.get_executor(), 1024);
    Routes routes;
    routes.get("/events", feed_stream(feed, gone, StreamStop::drain));
    routes.post("/p", reply("p"));
    TestServer server(Router::build(std::move(routes)).value());
    // A stream whose client reads nothing, and a body sent halfway.
    Client stalled(server.endpoint());
    stalled.open_stream("/events");
    for (int i = 0; i < 1000; ++i) {
      (void)feed->try_send(boost::system::error_code{}, SseEvent{"1", "core", std::string(4096, 'x')});
    }
    Client uploading(server.endpoint());
    uploading.send_raw("POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nhalf");

    constexpr auto kGrace = std::chrono::milliseconds(100);
    auto caller = rt::spawn(server.io().get_executor(), stop_server(server.server(), kGrace));
    std::this_thread::sleep_for(kGrace);
    caller.abort();
    (void)caller.wait_blocking();
    // A second stop waits for the first to finish its work.
    (void)server.stop(std::chrono::seconds(0));
    EXPECT_TRUE(uploading.dropped_by_server());
    EXPECT_TRUE(stalled.dropped_by_server());
    EXPECT_TRUE(ready(stream_done));
  }
}

}  // namespace
}  // namespace jov::http::testing
