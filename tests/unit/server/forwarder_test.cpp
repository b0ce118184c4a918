// The event forwarder: numbering both kinds of events, the team-state table
// updated before publication, and its end.
#include "server/hub/forwarder.h"

#include "server/events.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "rt/task.h"

namespace jov::server {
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
      hub::Hub::with_start_seq(hub::HubConfig{8, 8}, 1, app::sse_render(proto::ids::ServerId("srv_test"))).value();
  auto teams = std::make_shared<cross_bot::TeamStates>();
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

// A deferred wake-up of many waiting streams is made by the forwarder when it
// is due, with no further event, and at the latest when the forwarder ends.
TEST(ForwarderTest, MakesTheHubsDeferredWakeUps) {
  for (const bool end_first : {false, true}) {
    SCOPED_TRACE(end_first ? "ending" : "due");
    asio::io_context ctx(1);
    auto ex = ctx.get_executor();
    hub::HubConfig config{8, 8};
    // One stream waits: thirty years (longer than any machine has been up,
    // so the first wake-up must not be measured from the clock's zero), or
    // 200 ms (more than a daemon may use).
    constexpr std::uint64_t kThirtyYearsMs = 30ull * 365 * 24 * 3600 * 1000;
    config.wake_us_per_stream = end_first ? kThirtyYearsMs * 1000 : 200'000;
    config.wake_spacing_most_ms = kThirtyYearsMs;
    auto hub = std::make_shared<hub::Hub>(config, 1, app::sse_render(proto::ids::ServerId("srv_test")));
    auto [core_tx, core_rx] = rt::channel<core::CoreEvent>(ex, 8);
    auto [cross_tx, cross_rx] = rt::channel<core::CrossBotEvent>(ex, 8);
    auto task = rt::spawn(
        ex, forward_events(std::move(core_rx), std::move(cross_rx), hub, std::make_shared<cross_bot::TeamStates>()));
    hub::Subscription sub = hub->subscribe(0);
    std::optional<std::uint64_t> got;
    auto wait = [&]() -> asio::awaitable<void> {
      auto frame = co_await sub.next_frame();
      if (frame) got = std::get<hub::SharedPublish>(*frame)->seq();
    };

    auto first = rt::spawn(ex, wait());
    settle(ctx);
    ASSERT_TRUE(core_tx.try_send(core::core_event::Error{std::nullopt, "one"}));
    settle(ctx);
    ASSERT_EQ(got, 1u) << "not deferred: the last wake-up was long ago";

    got.reset();
    auto second = rt::spawn(ex, wait());
    settle(ctx);
    ASSERT_TRUE(core_tx.try_send(core::core_event::Error{std::nullopt, "two"}));
    settle(ctx);
    ASSERT_FALSE(got) << "deferred";
    ASSERT_TRUE(hub->deferred_wake());
    if (end_first) {
      { auto gone = std::move(core_tx); }
      settle(ctx);
      EXPECT_TRUE(task.finished());
    } else {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!got && std::chrono::steady_clock::now() < give_up) {
        ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_EQ(got, 2u);
    EXPECT_FALSE(hub->deferred_wake());
    { auto gone = std::move(core_tx); }
    settle(ctx);
    EXPECT_TRUE(task.finished());
  }
}

}  // namespace
}  // namespace jov::server
