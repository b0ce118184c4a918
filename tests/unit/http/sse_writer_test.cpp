// The event-stream writer: gathered writes of shared pieces, writes that do
// not fit the socket at once, the cut, and the write-stall deadline.
#include "http/sse_writer.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "fixture.h"

namespace jov::http::testing {
namespace {

// A feed that gives `per_call` copies of one shared piece on every call and
// counts its calls; it owns `released`, so the test sees when it is dropped.
SseFeed repeating(std::shared_ptr<const std::string> text, std::size_t per_call, std::shared_ptr<Released> released,
                  std::shared_ptr<std::atomic<int>> calls) {
  SseFeed feed;
  feed.next = [text, per_call, released, calls](SsePieces& out) -> asio::awaitable<bool> {
    ++*calls;
    for (std::size_t i = 0; i < per_call; ++i) out.push_back(SsePiece{text, *text});
    co_return true;
  };
  return feed;
}

// Reads the response head; returns what came after it.
std::string read_head(asio::ip::tcp::socket& s) {
  std::string got;
  std::array<char, 4096> buf;
  while (got.find("\r\n\r\n") == std::string::npos) got.append(buf.data(), s.read_some(asio::buffer(buf)));
  return got.substr(got.find("\r\n\r\n") + 4);
}

// A client with a small receive buffer (4 KiB) that sends `request`, reads the
// response head and then nothing more, so that the server's writes fill the
// sockets and wait.
asio::ip::tcp::socket open_non_reading_client(asio::io_context& io, const asio::ip::tcp::endpoint& server,
                                              const std::string& request, int receive_buffer = 4096) {
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  client.connect(server);
  asio::write(client, asio::buffer(request));
  read_head(client);
  return client;
}

// Reads until the server ends the connection; returns what came and the
// error that ended it.
std::pair<std::string, boost::system::error_code> read_to_end(asio::ip::tcp::socket& client) {
  std::string rest;
  std::array<char, 64 * 1024> buf;
  boost::system::error_code ec;
  while (!ec) rest.append(buf.data(), client.read_some(asio::buffer(buf), ec));
  return {rest, ec};
}

// Makes every read of `client` fail after kTimeout without a byte, so that a
// server that never ends the connection fails the test instead of hanging it.
void bound_reads(asio::ip::tcp::socket& client) {
  timeval tv{};
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kTimeout).count();
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Reads `client` at most 64 KiB every 10 ms until the server ends the
// connection (or the Trickle goes): the stream's writes keep moving (so its
// stall period never passes) while falling ever further behind a write of
// hundreds of megabytes.
class Trickle {
 public:
  explicit Trickle(asio::ip::tcp::socket& client)
      : thread_([this, &client] {
          std::array<char, 64 * 1024> buf;
          boost::system::error_code ec;
          while (!ec && !stop_) {
            client.read_some(asio::buffer(buf), ec);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stream route whose feed gives 128 pieces of `piece` bytes per call (8
// MiB by default: far more than any socket buffer takes), tells `waiting`
// the first time a write waits for its client, and is cut when `cut` is set;
// `gone` is fulfilled when the feed is released.
Handler stuck_stream(std::shared_ptr<std::promise<void>> gone, std::shared_ptr<std::promise<void>> waiting,
                     rt::Event cut, StreamStop on_stop, std::size_t piece = 64 * 1024) {
  auto text = std::make_shared<const std::string>("data: " + std::string(piece, 'a') + "\n\n");
  return [=](const Request&) -> asio::awaitable<Response> {
    SseFeed feed = repeating(text, 128, std::make_shared<Released>(gone), std::make_shared<std::atomic<int>>(0));
    feed.waiting_for_client = [waiting, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] { waiting->set_value(); });
    };
    feed.cut = cut;
    co_return Response::event_stream(std::move(feed), on_stop);
  };
}

TEST(SseWriter, SendsEachCallsPiecesAsOneChunk) {
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto text = std::make_shared<const std::string>("data: x\n\n");
  Routes routes;
  routes.get("/events", [&](const Request&) -> asio::awaitable<Response> {
    SseFeed feed;
    auto released = std::make_shared<Released>(gone);
    feed.next = [text, released, calls](SsePieces& out) -> asio::awaitable<bool> {
      if (++*calls > 2) co_return false;
      out.push_back(SsePiece{text, *text});
      out.push_back(SsePiece{text, *text});
      co_return true;
    };
    co_return Response::event_stream(std::move(feed));
  });
  TestServer server(Router::build(std::move(routes)).value());
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect(server.endpoint());
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string body = read_head(client);
  std::array<char, 4096> buf;
  boost::system::error_code ec;
  for (;;) {
    std::size_t n = client.read_some(asio::buffer(buf), ec);
    if (ec) break;
    body.append(buf.data(), n);
  }
  EXPECT_EQ(ec, asio::error::eof);
  // Two calls of two pieces: two chunks of 18 bytes, then the last chunk.
  EXPECT_EQ(body, "12\r\ndata: x\n\ndata: x\n\n\r\n12\r\ndata: x\n\ndata: x\n\n\r\n0\r\n\r\n");
  EXPECT_TRUE(ready(done));
}

// The chunked body's payload, checking every chunk's framing; the text is
// consumed up to the last chunk. Empty optional: malformed.
std::optional<std::string> dechunk(std::string_view body, bool& ended) {
  std::string out;
  ended = false;
  for (;;) {
    const std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + eol, size, 16);
    if (ec != std::errc() || end != body.data() + eol) return std::nullopt;
    body.remove_prefix(eol + 2);
    if (size == 0) {
      ended = body == "\r\n";
      return ended ? std::optional(out) : std::nullopt;
    }
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// Writes larger than the socket takes at once: the part that fits goes out
// at once and the rest follows, byte for byte, in order, whatever the sizes
// (pieces end mid-write, writes end mid-piece).
TEST(SseWriter, WritesTheSocketCannotTakeAtOnceArriveWhole) {
  static constexpr int kCalls = 60;
  // Piece sizes chosen so that chunk and piece ends fall anywhere in the
  // socket's buffer.
  static constexpr std::array<std::size_t, 4> kSizes = {1, 7'001, 65'537, 130'003};
  std::vector<std::shared_ptr<const std::string>> texts;
  for (std::size_t i = 0; i < kSizes.size(); ++i)
    texts.push_back(std::make_shared<const std::string>(kSizes[i], static_cast<char>('a' + i)));
  std::string expected;
  for (int call = 0; call < kCalls; ++call) {
    for (std::size_t k = 0; k <= static_cast<std::size_t>(call) % kSizes.size(); ++k) {
      expected += "<" + std::to_string(call) + ">";
      expected += *texts[(static_cast<std::size_t>(call) + k) % texts.size()];
    }
  }
  Routes routes;
  routes.get("/events", [&](const Request&) -> asio::awaitable<Response> {
    auto call = std::make_shared<int>(0);
    SseFeed feed;
    feed.next = [texts, call](SsePieces& out) -> asio::awaitable<bool> {
      const int n = (*call)++;
      if (n >= kCalls) co_return false;
      for (std::size_t k = 0; k <= static_cast<std::size_t>(n) % kSizes.size(); ++k) {
        auto label = std::make_shared<const std::string>("<" + std::to_string(n) + ">");
        out.push_back(SsePiece{label, *label});
        const auto& text = texts[(static_cast<std::size_t>(n) + k) % texts.size()];
        out.push_back(SsePiece{text, *text});
      }
      co_return true;
    };
    co_return Response::event_stream(std::move(feed));
  });
  TestServer server(Router::build(std::move(routes)).value());

  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(8192));
  client.connect(server.endpoint());
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string body = read_head(client);
  // A slow start, so that the first writes find the socket full.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::array<char, 16 * 1024> buf;
  boost::system::error_code ec;
  for (int reads = 0;; ++reads) {
    const std::size_t n = client.read_some(asio::buffer(buf), ec);
    if (ec) break;
    body.append(buf.data(), n);
    if (reads % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ec, asio::error::eof);
  bool ended = false;
  const std::optional<std::string> payload = dechunk(body, ended);
  ASSERT_TRUE(payload) << "the chunked framing is intact";
  EXPECT_TRUE(ended) << "the last chunk ends the body";
  ASSERT_EQ(payload->size(), expected.size());
  EXPECT_TRUE(*payload == expected) << "every byte, in order";
}

TEST(SseWriter, TheCutEndsTheStreamBeforeWhatTheFeedStillHas) {
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  asio::io_context feed_ctx;
  rt::Event cut(feed_ctx.get_executor());
  Routes routes;
  routes.get("/events", [&](const Request&) -> asio::awaitable<Response> {
    auto released = std::make_shared<Released>(gone);
    SseFeed feed;
    feed.next = [released](SsePieces&) -> asio::awaitable<bool> {
      // Never ready: only the cut can end this stream.
      asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
      co_return false;
    };
    feed.cut = cut;
    co_return Response::event_stream(std::move(feed));
  });
  TestServer server(Router::build(std::move(routes)).value());
  Client client(server.endpoint());
  client.open_stream("/events");
  cut.set();
  EXPECT_TRUE(client.read_stream_to_end()) << "ends with the last chunk";
  EXPECT_TRUE(ready(done));
}

// A client that takes no bytes for the stall period loses its stream (it
// resumes later with its last event id); the feed is released.
TEST(SseWriter, AStalledClientIsClosed) {
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto text = std::make_shared<const std::string>("data: " + std::string(64 * 1024, 'a') + "\n\n");
  Routes routes;
  routes.get("/events", [&](const Request&) -> asio::awaitable<Response> {
    co_return Response::event_stream(repeating(text, 4, std::make_shared<Released>(gone), calls));
  });
  ServerOptions options;
  options.stream_stall = std::chrono::milliseconds(200);
  TestServer server(Router::build(std::move(routes)).value(), options);

  asio::io_context io;
  asio::ip::tcp::socket client =
      open_non_reading_client(io, server.endpoint(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ::testing::internal::CaptureStderr();
  // No more reading: the server's writes fill the sockets and stall.
  EXPECT_TRUE(ready(done)) << "the stalled stream ended";
  // What was already in the sockets still arrives, then the end.
  const auto [rest, ec] = read_to_end(client);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  // Its connection has ended once the stop is done: the line is written.
  server.stop(kTimeout);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("closed: the client took nothing for 200 ms"), std::string::npos) << log;
}

// A stream whose end is decided (its cut fires) while a write waits for a
// client that takes nothing more is still closed at the write's deadline:
// the decision does not disarm it. The cut fires the moment the write
// starts to wait, long before the stall period ends, in each case; each
// write (8 MiB) is more than any socket buffer takes.
TEST(SseWriter, AStreamCutWhileItsClientTakesNothingIsClosedAtTheDeadline) {
  for (const bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "HTTP/1.1" : "HTTP/1.0");
    auto gone = std::make_shared<std::promise<void>>();
    auto done = gone->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto text = std::make_shared<const std::string>("data: " + std::string(64 * 1024, 'a') + "\n\n");
    asio::io_context feed_ctx;
    rt::Event cut(feed_ctx.get_executor());
    Routes routes;
    routes.get("/events", [&](const Request&) -> asio::awaitable<Response> {
      SseFeed feed = repeating(text, 128, std::make_shared<Released>(gone), calls);
      feed.waiting_for_client = [cut] { cut.set(); };
      feed.cut = cut;
      co_return Response::event_stream(std::move(feed));
    });
    ServerOptions options;
    options.stream_stall = std::chrono::milliseconds(300);
    TestServer server(Router::build(std::move(routes)).value(), options);

    asio::io_context io;
    const std::string request = std::string("GET /events HTTP/1.") + (chunked ? "1" : "0") + "\r\nHost: x\r\n\r\n";
    asio::ip::tcp::socket client = open_non_reading_client(io, server.endpoint(), request);
    EXPECT_TRUE(ready(done)) << "the stream ended although its client reads nothing";
    const auto [rest, ec] = read_to_end(client);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_FALSE(rest.ends_with("0\r\n\r\n")) << "closed mid-write, without the last chunk";
  }
}

// The forced close ends a draining stream whose write waits for a client
// that takes nothing and which has no deadline of its own: the stop's abort
// closes its socket, and its task ends at once.
TEST(SseWriter, TheForcedCloseEndsAStreamStuckInAWrite) {
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto text = std::make_shared<const std::string>("data: " + std::string(64 * 1024, 'a') + "\n\n");
  auto waiting = std::make_shared<std::promise<void>>();
  auto stuck = waiting->get_future();
  Routes routes;
  routes.get("/events", [&](const Request&) -> asio::awaitable<Response> {
    SseFeed feed = repeating(text, 128, std::make_shared<Released>(gone), calls);
    feed.waiting_for_client = [waiting, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] { waiting->set_value(); });
    };
    co_return Response::event_stream(std::move(feed), StreamStop::drain);
  });
  ServerOptions options;
  options.stream_stall = {};  // no deadline: only the forced close can end it
  TestServer server(Router::build(std::move(routes)).value(), options);

  asio::io_context io;
  asio::ip::tcp::socket client =
      open_non_reading_client(io, server.endpoint(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(stuck.wait_for(kTimeout), std::future_status::ready);

  StopReport report = server.stop(std::chrono::milliseconds(100));
  EXPECT_EQ(report.forced, 1u);
  EXPECT_EQ(report.abandoned, 0u) << "the stream's task ended with the abort";
  EXPECT_TRUE(ready(done));
}


// The server's stop bounds every stream whose client takes nothing: the
// stall period (a minute here) and the grace (half a minute) are far away,
// yet the stop is done without a forced close, whether the stream ends at
// the stop, drains until its source ends, or had its end decided (cut)
// before the stop. The close of a draining stream's source does the same
// before any stop.
TEST(SseWriter, TheStopBoundsEveryStreamWhoseClientTakesNothing) {
  struct Case {
    const char* name;
    StreamStop on_stop;
    bool cut_first;
    bool source_closes = false;
  };
  for (const Case& c : {Case{"ends at the stop", StreamStop::end_now, false},
                        Case{"drains", StreamStop::drain, false},
                        Case{"cut before the stop", StreamStop::drain, true},
                        Case{"its source closes", StreamStop::drain, false, true}}) {
    SCOPED_TRACE(c.name);
    auto gone = std::make_shared<std::promise<void>>();
    auto done = gone->get_future();
    auto waiting = std::make_shared<std::promise<void>>();
    auto stuck = waiting->get_future();
    asio::io_context feed_ctx;
    rt::Event cut(feed_ctx.get_executor());
    Routes routes;
    // The source keeps its watcher as the hub does: only while the token it
    // gives lives.
    using Watcher = std::weak_ptr<std::function<void()>>;
    auto closed = std::make_shared<std::promise<Watcher>>();
    auto close_source = closed->get_future();
    Handler stream = stuck_stream(gone, waiting, cut, c.on_stop);
    routes.get("/events", [stream, closed](const Request& req) -> asio::awaitable<Response> {
      Response res = co_await stream(req);
      res.feed().on_close = [closed](std::function<void()> f) -> std::shared_ptr<void> {
        auto token = std::make_shared<std::function<void()>>(std::move(f));
        closed->set_value(token);
        return token;
      };
      co_return res;
    });
    ServerOptions options;
    options.stream_stall = std::chrono::minutes(1);
    TestServer server(Router::build(std::move(routes)).value(), options);

    asio::io_context io;
    asio::ip::tcp::socket client =
        open_non_reading_client(io, server.endpoint(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    bound_reads(client);
    ASSERT_EQ(stuck.wait_for(kTimeout), std::future_status::ready);
    if (c.cut_first) {
      cut.set();
    }
    if (c.source_closes) {
      ASSERT_EQ(close_source.wait_for(kTimeout), std::future_status::ready);
      auto watcher = close_source.get().lock();
      ASSERT_TRUE(watcher) << "the writer keeps its watcher while it streams";
      (*watcher)();
      EXPECT_EQ(done.wait_for(4 * kTimeout), std::future_status::ready) << "the source's close did not reach it";
    }

    auto stopping = server.stop_async(std::chrono::seconds(30));
    ASSERT_EQ(stopping.wait_for(4 * kTimeout), std::future_status::ready) << "the stream held the stop";
    EXPECT_EQ(stopping.get().forced, 0u) << "the stream ended before the grace did";
    EXPECT_TRUE(ready(done));
    const auto [rest, ec] = read_to_end(client);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
}

// The forced close is an action on the socket whatever the stream decided:
// a stream whose end was decided (cut) while its write waits for a client
// that takes nothing is closed by it at once (the grace here ends long
// before any bound of the stream's own), and its task ends.
TEST(SseWriter, TheForcedCloseClosesAStreamWhoseEndWasDecided) {
  auto gone = std::make_shared<std::promise<void>>();
  auto done = gone->get_future();
  auto waiting = std::make_shared<std::promise<void>>();
  auto stuck = waiting->get_future();
  asio::io_context feed_ctx;
  rt::Event cut(feed_ctx.get_executor());
  Routes routes;
  routes.get("/events", stuck_stream(gone, waiting, cut, StreamStop::end_now));
  ServerOptions options;
  options.stream_stall = std::chrono::minutes(1);
  TestServer server(Router::build(std::move(routes)).value(), options);

  asio::io_context io;
  asio::ip::tcp::socket client =
      open_non_reading_client(io, server.endpoint(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  bound_reads(client);
  ASSERT_EQ(stuck.wait_for(kTimeout), std::future_status::ready);
  cut.set();

  ::testing::internal::CaptureStderr();
  const StopReport report = server.stop(std::chrono::milliseconds(100));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(report.forced, 1u);
  EXPECT_EQ(report.abandoned, 0u) << "the stream's task ended at the forced close";
  EXPECT_TRUE(ready(done));
  const auto [rest, ec] = read_to_end(client);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_NE(log.find("closed by force"), std::string::npos) << log;
}

// A stream whose end is decided must be done within its bound even while
// its client keeps taking bytes (so no write ever stalls) of a write it would
// take minutes to finish (128 MiB): after its cut, the stall period; after
// the server's stop, the stop's own bound (the grace, half a minute, is far
// away). The reason logged is that bound.
TEST(SseWriter, ADecidedEndIsBoundedWhileTheClientStillReads) {
  struct Case {
    bool by_stop;
    const char* logged;
  };
  for (const Case& c : {Case{false, "it had ended (cut) and its rest did not go out within 3000 ms"},
                        Case{true, "it had ended (stopped) and its rest did not go out within 500 ms"}}) {
    SCOPED_TRACE(c.by_stop ? "stopped" : "cut");
    auto gone = std::make_shared<std::promise<void>>();
    auto done = gone->get_future();
    auto waiting = std::make_shared<std::promise<void>>();
    auto stuck = waiting->get_future();
    asio::io_context feed_ctx;
    rt::Event cut(feed_ctx.get_executor());
    Routes routes;
    routes.get("/events", stuck_stream(gone, waiting, cut, StreamStop::end_now, 1024 * 1024));
    ServerOptions options;
    options.stream_stall = std::chrono::seconds(3);
    TestServer server(Router::build(std::move(routes)).value(), options);

    asio::io_context io;
    asio::ip::tcp::socket client = open_non_reading_client(
        io, server.endpoint(), "GET /events HTTP/1.1\r\nHost: x\r\n\r\n", 256 * 1024);
    bound_reads(client);
    ASSERT_EQ(stuck.wait_for(kTimeout), std::future_status::ready);
    std::future<StopReport> stopping;
    ::testing::internal::CaptureStderr();
    {
      Trickle reader(client);
      if (c.by_stop) {
        stopping = server.stop_async(std::chrono::seconds(30));
      } else {
        cut.set();
      }
      EXPECT_EQ(done.wait_for(4 * kTimeout), std::future_status::ready) << "the decided end was never enforced";
    }
    if (c.by_stop) {
      EXPECT_EQ(stopping.wait_for(kTimeout), std::future_status::ready);
    } else {
      server.stop(kTimeout);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace jov::http::testing
