// The event stream's pieces: the last event id, the rendering of frames and
// the heartbeat.
#include "server/events.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace jov::server::app {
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
  // Spaces and tabs around the number are trimmed and a leading + is allowed; inner spaces,
  // control or non-ASCII bytes, a minus sign, an empty text or a value above UINT64_MAX yield no
  // id.
  for (const Case& c : cases) EXPECT_EQ(parse_last_event_id(c.header), c.id) << c.header;
}

TEST(FrameToSseTest, RendersEventsWithTheirNumberAndKind) {
  proto::ids::ServerId server("srv_1");
  // A published event paired with its sequence number 7, which becomes both the id line and the
  // seq field of the frame.
  auto core = std::make_shared<const hub::Publish>(core::CoreEvent(core::core_event::Error{std::nullopt, "a\nb"}), 7);
  auto item = frame_to_sse(hub::HubFrame(core), server);
  ASSERT_TRUE(item);
  // The newline in the message is escaped inside the JSON, so the frame keeps a single data line.
  EXPECT_EQ(http::render_sse(*item),
            "id: 7\nevent: core\ndata: "
            "{\"v\":5,\"seq\":7,\"server_id\":\"srv_1\",\"event\":{\"type\":\"error\",\"thread_id\":null,"
            "\"message\":\"a\\nb\"}}\n\n");

  auto cross = std::make_shared<const hub::Publish>(
      core::CrossBotEvent(core::cross_bot_event::ThreadDeleted{core::ThreadId("t1")}), 8);
  item = frame_to_sse(hub::HubFrame(cross), server);
  ASSERT_TRUE(item);
  // For an event the item holds an SseEvent, whose id and kind are read directly.
  const auto& event = std::get<http::SseEvent>(*item);
  EXPECT_EQ(event.id, "8");
  EXPECT_EQ(event.event, "cross_bot");
  EXPECT_TRUE(
      event.data.starts_with("{\"v\":5,\"seq\":8,\"server_id\":\"srv_1\",\"event\":{\"type\":\"thread_deleted\""))
      << event.data;
}

TEST(FrameToSseTest, RendersResyncWithoutAnId) {
  auto item = frame_to_sse(hub::HubFrame(hub::Resync{hub::kReplayOverflow, 3, std::nullopt, 10}),
                           proto::ids::ServerId("s"));
  ASSERT_TRUE(item);
  // A resync frame has no id line, only its kind and the JSON telling the client to refetch the
  // snapshot.
  EXPECT_EQ(http::render_sse(*item),
            "event: resync\ndata: {\"v\":5,\"reason\":\"replay_overflow\",\"requested_after\":3,"
            "\"oldest_available\":null,\"next_seq\":10,\"action\":\"refetch_snapshot\"}\n\n");
}

TEST(SseStreamTest, SendsHeartbeatsOnlyWhileIdleAndEndsWithTheHub) {
  asio::io_context ctx(1);
  auto hub = hub::Hub::with_start_seq(hub::HubConfig{8, 8}, 1).value();
  hub->publish(core::core_event::Error{std::nullopt, "x"});
  http::SseSource source = sse_stream(hub->subscribe(std::nullopt), proto::ids::ServerId("s"),
                                      std::chrono::milliseconds(1));
  // Each call pulls one item: it spawns the pull, restarts the context (a finished run leaves it
  // stopped) and runs it until the pull completes.
  auto next = [&] {
    auto fut = asio::co_spawn(ctx, source(), asio::use_future);
    ctx.restart();
    ctx.run();
    return fut.get();
  };
  auto first = next();
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<http::SseEvent>(*first).id, "1") << "a ready event goes first";
  // With no event left, the 1 ms heartbeat interval yields a comment frame.
  auto beat = next();
  ASSERT_TRUE(beat);
  EXPECT_EQ(http::render_sse(*beat), ": hb\n\n");
  hub->close();
  // Once the hub is closed the source returns an empty result.
  EXPECT_FALSE(next()) << "the stream ends once the hub is closed";
}

}  // namespace
}  // namespace jov::server::app
