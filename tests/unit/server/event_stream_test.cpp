// The event stream's pieces: the last event id, the rendering of events, the
// feed (gathering, heartbeat, end) and what a slow stream holds.
#include "server/app_routes/event_stream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <stdexcept>
#include <thread>

#include "../http/fixture.h"
#include "http/sse.h"
#include "json/write.h"
#include "proto/events.h"
#include "rt/notify.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace jov::server::app_routes {
namespace {

namespace asio = boost::asio;

TEST(LastEventIdTest, ReadsUsableNumbersOnly) {
  struct Case {
    std::string header;
    std::optional<std::uint64_t> id;
  };
  const std::vector<Case> cases = {
      {"41", 41},
      {"  41 ", 41},
      {"+41", 41},
      {"\t7\t", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"4 1", std::nullopt},
      {"4\x01", std::nullopt},
      {"4\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_last_event_id(c.header), c.id) << c.header;
}

TEST(SseRenderTest, RendersEventsWithTheirNumberAndKind) {
  hub::Render render = sse_render(proto::ids::ServerId("srv_1"));
  EXPECT_EQ(render(hub::HubEvent(core::CoreEvent(core::core_event::Error{std::nullopt, "a\nb"})), 7),
            "id: 7\nevent: core\ndata: "
            "{\"v\":5,\"seq\":7,\"server_id\":\"srv_1\",\"event\":{\"type\":\"error\",\"thread_id\":null,"
            "\"message\":\"a\\nb\"}}\n\n");

  const std::string cross =
      render(hub::HubEvent(core::CrossBotEvent(core::cross_bot_event::ThreadDeleted{core::ThreadId("t1")})), 8);
  EXPECT_TRUE(
      cross.starts_with("id: 8\nevent: cross_bot\ndata: {\"v\":5,\"seq\":8,\"server_id\":\"srv_1\","
                        "\"event\":{\"type\":\"thread_deleted\""))
      << cross;
}

// A frame is written straight from the event; it is the envelope's JSON
// framed as one server-sent event, whatever the texts hold.
TEST(SseRenderTest, WritesTheEnvelopeFramedAsOneEvent) {
  hub::Render render = sse_render(proto::ids::ServerId("srv_1"));
  const auto message = [](std::string body) {
    core::MessageRecord m;
    m.thread_id = core::ThreadId("t1");
    m.author = core::Author::agent(core::AgentId("a1"), "A1");
    m.body = std::move(body);
    m.created_at_ms = 5;
    return core::CoreEvent(core::core_event::MessageAppended{std::move(m)});
  };
  const std::vector<core::CoreEvent> events = {
      message("plain"),
      message("lines\nand\r\nbreaks \"quoted\" \\ tab\t é 李 \xF0\x9F\x98\x80"),
      message("ill-formed \xFF\xE2\x82 bytes"),
      message(std::string(3 << 20, 'x') + "\n" + std::string(1 << 20, '@')),
      core::CoreEvent(core::core_event::TurnDelta{core::TurnId("u1"), "a\u2028b\nc"}),
  };
  std::uint64_t seq = 40;
  for (const core::CoreEvent& event : events) {
    ++seq;
    const std::string data = json::to_text(proto::wire::EventEnvelope{proto::kWireVersion, seq,
                                                                      proto::ids::ServerId("srv_1"), event});
    const std::string want = http::render_sse(http::SseItem(http::SseEvent{std::to_string(seq), "core", data}));
    EXPECT_EQ(render(hub::HubEvent(event), seq), want) << seq;
  }
}

TEST(SseRenderTest, RendersResyncWithoutAnId) {
  auto item = resync_item(hub::Resync{hub::kReplayOverflow, 3, std::nullopt, 10});
  EXPECT_EQ(http::render_sse(item),
            "event: resync\ndata: {\"v\":5,\"reason\":\"replay_overflow\",\"requested_after\":3,"
            "\"oldest_available\":null,\"next_seq\":10,\"action\":\"refetch_snapshot\"}\n\n");
}

std::string joined(const http::SsePieces& pieces) {
  std::string text;
  for (const http::SsePiece& p : pieces) text.append(p.text);
  return text;
}

TEST(SseFeedTest, GathersWhatIsReadySendsHeartbeatsOnlyWhileIdleAndEndsWithTheHub) {
  asio::io_context ctx(1);
  auto hub = hub::Hub::with_start_seq(hub::HubConfig{8, 8}, 1, sse_render(proto::ids::ServerId("s"))).value();
  hub->publish(core::core_event::Error{std::nullopt, "x"});
  hub->publish(core::core_event::Error{std::nullopt, "y"});
  http::SseFeed feed = sse_feed(hub->subscribe(std::nullopt), std::chrono::milliseconds(1));
  EXPECT_FALSE(feed.cut) << "no session, nothing to cut the stream";
  http::SsePieces pieces;
  auto next = [&] {
    pieces.clear();
    auto fut = asio::co_spawn(ctx, feed.next(pieces), asio::use_future);
    ctx.restart();
    ctx.run();
    return fut.get();
  };
  ASSERT_TRUE(next());
  ASSERT_EQ(pieces.size(), 2u) << "both ready events in one call";
  EXPECT_EQ(pieces[0].text.data(), hub->find(1)->wire().data()) << "the hub's rendering itself, not a copy";
  EXPECT_TRUE(joined(pieces).starts_with("id: 1\nevent: core\n"));
  ASSERT_TRUE(next());
  EXPECT_EQ(joined(pieces), ": hb\n\n");
  // The close is told at once to a writer that does not wait on the feed
  // (one whose write waits for its client), and to one that asks after it.
  ASSERT_TRUE(feed.on_close);
  int told = 0, dropped = 0;
  std::shared_ptr<void> watch = feed.on_close([&] { ++told; });
  (void)feed.on_close([&] { ++dropped; });  // its token gone: never told
  hub->close();
  EXPECT_EQ(told, 1);
  EXPECT_EQ(dropped, 0);
  std::shared_ptr<void> late = feed.on_close([&] { ++told; });
  EXPECT_EQ(told, 2);
  EXPECT_FALSE(next()) << "the stream ends once the hub is closed";
}

// A stream whose client has stopped reading holds, besides the ring, only
// the events of the write it is blocked in: everything published after is
// held by the ring alone, and the client still gets it all once it reads.
TEST(SlowStreamTest, HoldsNoCopyOfTheEventsItHasNotSent) {
  constexpr std::size_t kEvents = 400;
  constexpr std::size_t kText = 32 * 1024;  // 12.5 MiB in all: far more than the sockets buffer
  auto hub =
      hub::Hub::with_start_seq(hub::HubConfig{4096, 1024, 64 << 20}, 1, sse_render(proto::ids::ServerId("s"))).value();
  http::Routes routes;
  routes.get("/events", [hub](const http::Request&) -> asio::awaitable<http::Response> {
    http::SseFeed feed = sse_feed(hub->subscribe(std::nullopt), {});
    co_return http::Response::event_stream(std::move(feed));
  });
  http::testing::TestServer server(http::Router::build(std::move(routes)).value());

  // A client with a small receive window that reads the head, then nothing.
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.open(asio::ip::tcp::v4());
  client.set_option(asio::socket_base::receive_buffer_size(4096));
  client.connect(server.endpoint());
  const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string received;
  std::array<char, 4096> buf;
  while (received.find("\r\n\r\n") == std::string::npos)
    received.append(buf.data(), client.read_some(asio::buffer(buf)));

  for (std::size_t i = 0; i < kEvents; ++i)
    hub->publish(core::core_event::Error{std::nullopt, std::string(kText, 'a')});
  // Let the writer fill the sockets and block.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::size_t held = 0, held_bytes = 0;
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    hub::SharedPublish p = hub->find(seq);
    ASSERT_TRUE(p);
    if (p.use_count() > 2) {
      ++held;
      held_bytes += p->wire().size();
    }
  }
  EXPECT_GE(held, 1u) << "the write in progress holds its events";
  EXPECT_LE(held, kMaxFramesPerWrite);
  EXPECT_LE(held_bytes, kMaxBytesPerWrite + kText + 1024);
  for (std::uint64_t seq = kEvents - 100; seq <= kEvents; ++seq) {
    EXPECT_EQ(hub->find(seq).use_count(), 2) << "event " << seq << " is held by the ring alone";
  }

  // The client reads again and gets every event, the last one included.
  const std::string last = "id: " + std::to_string(kEvents) + "\n";
  bool resynced = false;
  for (;;) {
    const std::size_t from = received.size() > 64 ? received.size() - 64 : 0;
    received.append(buf.data(), client.read_some(asio::buffer(buf)));
    if (received.find("event: resync", from) != std::string::npos) resynced = true;
    if (received.find(last, from) != std::string::npos) break;
    // Only a window is kept: the text is searched as it comes.
    if (received.size() > (1 << 20)) received.erase(0, received.size() - 64);
  }
  EXPECT_FALSE(resynced) << "nothing was lost";
}

// A stream whose client has stopped reading does not hold up the others:
// its write, waiting for the client, gives the hub's turn on, so that with a
// single turn another stream still gets every event while the slow one
// stays blocked.
TEST(SlowStreamTest, GivesItsTurnToTheOtherStreams) {
  constexpr std::size_t kEvents = 400;
  constexpr std::size_t kText = 32 * 1024;
  hub::HubConfig config{4096, 1024, 64 << 20};
  config.writers_at_once = 1;
  auto hub = hub::Hub::with_start_seq(config, 1, sse_render(proto::ids::ServerId("s"))).value();
  http::Routes routes;
  routes.get("/events", [hub](const http::Request&) -> asio::awaitable<http::Response> {
    http::SseFeed feed = sse_feed(hub->subscribe(std::nullopt), {});
    co_return http::Response::event_stream(std::move(feed));
  });
  http::testing::TestServer server(http::Router::build(std::move(routes)).value());

  asio::io_context io;
  std::array<char, 1 << 16> buf;
  // Reads until `text` has come (searching only what is new), failing after
  // ten seconds without a byte (plain recv: Asio's blocking read would wait
  // on past the socket's timeout).
  auto read_until = [&buf](asio::ip::tcp::socket& s, std::string& received, const std::string& text) {
    for (;;) {
      const std::size_t from = received.size() > text.size() ? received.size() - text.size() : 0;
      const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
      if (n <= 0) throw std::runtime_error("no byte came for ten seconds");
      received.append(buf.data(), static_cast<std::size_t>(n));
      if (received.find(text, from) != std::string::npos) return;
      if (received.size() > (1 << 20)) received.erase(0, received.size() - text.size());
    }
  };
  auto open = [&](int receive_buffer) {
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    s.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    const timeval limit{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    s.connect(server.endpoint());
    asio::write(s, asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: x\r\n\r\n")));
    return s;
  };
  asio::ip::tcp::socket slow = open(4096);
  asio::ip::tcp::socket fast = open(1 << 20);
  std::string slow_got, fast_got;
  // Both streams are open and waiting once each has read a first event.
  hub->publish(core::core_event::Error{std::nullopt, "first"});
  ASSERT_NO_THROW(read_until(slow, slow_got, "id: 1\n"));
  ASSERT_NO_THROW(read_until(fast, fast_got, "id: 1\n"));

  for (std::size_t i = 0; i < kEvents; ++i)
    hub->publish(core::core_event::Error{std::nullopt, std::string(kText, 'a')});
  const std::string last = "id: " + std::to_string(kEvents + 1) + "\n";
  ASSERT_NO_THROW(read_until(fast, fast_got, last)) << "the other stream got every event";
  // The fast stream waits again; the slow one has been woken by now and is
  // blocked in its write. One more event still reaches the fast one.
  hub->publish(core::core_event::Error{std::nullopt, "after"});
  const std::string after = "id: " + std::to_string(kEvents + 2) + "\n";
  EXPECT_NO_THROW(read_until(fast, fast_got, after)) << "the slow stream holds no turn";
  EXPECT_NO_THROW(read_until(slow, slow_got, after)) << "and the slow one gets everything once it reads";
}

// A stream's writer that takes an event (and with it the hub's turn) and
// then neither comes back for more nor gives the turn back, its task stuck
// in a write, which is then cancelled or fails, does not stall the other
// streams: the turn went with the writer, although its feed (owned by the
// stream, which is still ending) lives on.
TEST(StreamTurnTest, AWriterThatGoesWithoutComingBackHoldsNoTurn) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "its task cancelled" : "its write failed");
    hub::HubConfig config{64, 64, 64 << 20};
    config.writers_at_once = 1;
    auto hub = hub::Hub::with_start_seq(config, 1, sse_render(proto::ids::ServerId("s"))).value();
    asio::io_context ctx(1);
    http::SseFeed stuck = sse_feed(hub->subscribe(std::nullopt), {});
    http::SseFeed other = sse_feed(hub->subscribe(std::nullopt), {});
    auto settle = [&ctx] {
      ctx.restart();
      ctx.poll();
    };
    // The stuck writer: like the stream writer's pump, it holds what its
    // feed lent it while it writes; its write ends only by failing.
    bool stuck_wrote = false;
    bool stuck_ended = false;
    asio::cancellation_signal cancel;
    rt::Notifier fail(ctx.get_executor());
    asio::co_spawn(
        ctx,
        [](http::SseFeed& feed, bool& wrote, bool& ended, rt::Notifier fail) -> asio::awaitable<void> {
          struct Ends {
            bool& ended;
            ~Ends() { ended = true; }
          } ends{ended};
          http::SsePieces pieces;
          if (!co_await feed.next(pieces)) co_return;
          rt::Turn turn = feed.take_turn();
          wrote = true;
          co_await fail.notified();
          throw std::runtime_error("the write failed");
        }(stuck, stuck_wrote, stuck_ended, fail),
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    settle();
    std::optional<std::string> other_got;
    asio::co_spawn(
        ctx,
        [](http::SseFeed& feed, std::optional<std::string>& got) -> asio::awaitable<void> {
          http::SsePieces pieces;
          if (co_await feed.next(pieces)) got = joined(pieces);
        }(other, other_got),
        asio::detached);
    settle();

    hub->publish(core::core_event::Error{std::nullopt, "x"});
    settle();
    ASSERT_TRUE(stuck_wrote) << "the writer that waited first took the turn";
    ASSERT_FALSE(other_got) << "the other waits for the turn";
    if (cancelled) {
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      fail.notify_one();
    }
    settle();
    ASSERT_TRUE(stuck_ended);
    ASSERT_TRUE(other_got) << "the turn came back with the writer that went";
    EXPECT_TRUE(other_got->starts_with("id: 1\n"));
  }
}

}  // namespace
}  // namespace jov::server::app_routes
