// The event forwarder: numbering both kinds of events, the team-state table
// updated before publication, its end, and streams served during a burst.
#include "server/hub/forwarder.h"

#include "server/app_routes/event_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

#include "rt/task.h"

namespace jov::server::hub {
namespace {

namespace asio = boost::asio;

void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(ForwarderTest, PublishesInOrderAndUpdatesTeamsFirst) {
  asio::io_context ctx(1);
  auto ex = ctx.get_executor();
  auto hub =
      hub::Hub::with_start_seq(hub::HubConfig{8, 8}, 1, app_routes::sse_render(proto::ids::ServerId("srv_test"))).value();
  auto teams = std::make_shared<hub::TeamStates>();
  auto [core_tx, core_rx] = rt::channel<core::CoreEvent>(ex, 8);
  auto [cross_tx, cross_rx] = rt::channel<core::CrossBotEvent>(ex, 8);
  auto task = rt::spawn(ex, forward_events(std::move(core_rx), std::move(cross_rx), hub, teams));

  hub::Subscription sub = hub->subscribe(std::nullopt);
  core::ThreadId team("team-1");
  ASSERT_TRUE(cross_tx.try_send(core::cross_bot_event::TeamHeld{team, {core::AgentId("a")}, {}, std::nullopt}));
  settle(ctx);
  EXPECT_EQ(hub->current_seq(), 1u);
  EXPECT_EQ(teams->get(team).held, std::vector<core::AgentId>{core::AgentId("a")});
  ASSERT_TRUE(core_tx.try_send(core::core_event::Error{std::nullopt, "x"}));
  settle(ctx);
  EXPECT_EQ(hub->current_seq(), 2u);
  EXPECT_FALSE(task.finished());

  { auto gone = std::move(core_tx); }
  settle(ctx);
  EXPECT_TRUE(task.finished()) << "ends when a queue closes";
}

TEST(ForwarderTest, AStreamWokenDuringABurstIsServedBeforeTheBurstEnds) {
  // One thread: the stream a publication wakes runs on the forwarder's
  // thread, so it gets to write before the burst ends only if the forwarder
  // steps aside between two publications.
  asio::io_context ctx(1);
  auto ex = ctx.get_executor();
  constexpr std::size_t kBurst = 16;
  auto hub = hub::Hub::with_start_seq(hub::HubConfig{64, 64}, 1,
                                      app_routes::sse_render(proto::ids::ServerId("srv_test")))
                 .value();
  auto teams = std::make_shared<hub::TeamStates>();
  auto [core_tx, core_rx] = rt::channel<core::CoreEvent>(ex, kBurst);
  auto [cross_tx, cross_rx] = rt::channel<core::CrossBotEvent>(ex, 1);
  auto task = rt::spawn(ex, forward_events(std::move(core_rx), std::move(cross_rx), hub, teams));

  // The frames of the stream's first wake-up, and how far the hub had got.
  std::vector<HubFrame> first;
  std::uint64_t published_then = 0;
  auto stream = rt::spawn(ex, [](std::shared_ptr<hub::Hub> hub, std::vector<HubFrame>& out,
                                 std::uint64_t& published) -> asio::awaitable<void> {
    hub::Subscription sub = hub->subscribe(std::nullopt);
    auto got = co_await sub.next_batch_until(out, std::chrono::steady_clock::now() + std::chrono::hours(1), 1024,
                                             std::size_t{1} << 30);
    EXPECT_TRUE(got.has_value());
    published = hub->current_seq();
  }(hub, first, published_then));
  settle(ctx);
  ASSERT_TRUE(first.empty()) << "the stream waits";

  for (std::size_t k = 0; k < kBurst; ++k) ASSERT_TRUE(core_tx.try_send(core::core_event::Error{std::nullopt, "x"}));
  settle(ctx);
  EXPECT_TRUE(stream.finished());
  EXPECT_EQ(hub->current_seq(), kBurst);
  ASSERT_FALSE(first.empty());
  EXPECT_LT(published_then, kBurst) << "the stream ran only after the whole burst";
  EXPECT_LT(first.size(), kBurst);
}

}  // namespace
}  // namespace jov::server::hub
