// The event forwarder: numbering both kinds of events, the team-state table
// updated before publication, its end, streams served during a burst, and a
// burst that woke nobody published without a pause.
#include "server/hub/forwarder.h"

#include "server/app_routes/event_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "rt/task.h"

namespace jov::server::hub {
namespace {

namespace asio = boost::asio;

void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// A forwarder on a one-thread context, over a fresh hub whose replay ring
// holds `ring` events, fed by queues of `core` and `cross` places. Members
// are destroyed in reverse: the forwarder's task before its queues and hub.
struct ForwarderRig {
  ForwarderRig(std::size_t ring, std::size_t core, std::size_t cross)
      : hub(hub::Hub::with_start_seq(hub::HubConfig{ring, ring}, 1,
                                     app_routes::sse_render(proto::ids::ServerId("srv_test")))
                .value()) {
    auto [core_sender, core_rx] = rt::channel<core::CoreEvent>(ex, core);
    auto [cross_sender, cross_rx] = rt::channel<core::CrossBotEvent>(ex, cross);
    core_tx.emplace(std::move(core_sender));
    cross_tx.emplace(std::move(cross_sender));
    task = rt::spawn(ex, forward_events(std::move(core_rx), std::move(cross_rx), hub, teams));
  }

  asio::io_context ctx{1};
  asio::any_io_executor ex = ctx.get_executor();
  std::shared_ptr<hub::Hub> hub;
  std::shared_ptr<hub::TeamStates> teams = std::make_shared<hub::TeamStates>();
  std::optional<rt::Sender<core::CoreEvent>> core_tx;
  std::optional<rt::Sender<core::CrossBotEvent>> cross_tx;
  rt::Task<void> task;
};

TEST(ForwarderTest, PublishesInOrderAndUpdatesTeamsFirst) {
  ForwarderRig rig(8, 8, 8);
  auto& [ctx, ex, hub, teams, core_tx, cross_tx, task] = rig;

  hub::Subscription sub = hub->subscribe(std::nullopt);
  core::ThreadId team("team-1");
  ASSERT_TRUE(cross_tx->try_send(core::cross_bot_event::TeamHeld{team, {core::AgentId("a")}, {}, std::nullopt}));
  settle(ctx);
  EXPECT_EQ(hub->current_seq(), 1u);
  EXPECT_EQ(teams->get(team).held, std::vector<core::AgentId>{core::AgentId("a")});
  ASSERT_TRUE(core_tx->try_send(core::core_event::Error{std::nullopt, "x"}));
  settle(ctx);
  EXPECT_EQ(hub->current_seq(), 2u);
  EXPECT_FALSE(task.finished());

  core_tx.reset();
  settle(ctx);
  EXPECT_TRUE(task.finished()) << "ends when a queue closes";
}

TEST(ForwarderTest, AStreamWokenDuringABurstIsServedBeforeTheBurstEnds) {
  // One thread: the stream a publication wakes runs on the forwarder's
  // thread, so it gets to write before the burst ends only if the forwarder
  // steps aside between two publications.
  constexpr std::size_t kBurst = 16;
  ForwarderRig rig(64, kBurst, 1);
  auto& [ctx, ex, hub, teams, core_tx, cross_tx, task] = rig;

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

  for (std::size_t k = 0; k < kBurst; ++k) ASSERT_TRUE(core_tx->try_send(core::core_event::Error{std::nullopt, "x"}));
  settle(ctx);
  EXPECT_TRUE(stream.finished());
  EXPECT_EQ(hub->current_seq(), kBurst);
  ASSERT_FALSE(first.empty());
  EXPECT_LT(published_then, kBurst) << "the stream ran only after the whole burst";
  EXPECT_LT(first.size(), kBurst);
}

TEST(ForwarderTest, ABurstThatWakesNobodyIsPublishedWithoutSteppingAside) {
  // One thread: a handler queued behind the burst's arrival sees how far the
  // forwarder got before it first let anything else run. Stepping aside is
  // for a stream a publication woke; with none woken it only costs a trip
  // through the scheduler per event, so the whole burst goes out at once.
  struct Case {
    std::string name;
    bool stream_open;  // open but not waiting: reading nothing, woken by nothing
  };
  const std::vector<Case> cases = {{"no stream open", false}, {"a stream open, not waiting", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::size_t kBurst = 16;
    ForwarderRig rig(64, kBurst, 1);
    auto& [ctx, ex, hub, teams, core_tx, cross_tx, task] = rig;
    std::optional<hub::Subscription> sub;
    if (c.stream_open) sub.emplace(hub->subscribe(std::nullopt));
    settle(ctx);

    for (std::size_t k = 0; k < kBurst; ++k) ASSERT_TRUE(core_tx->try_send(core::core_event::Error{std::nullopt, "x"}));
    std::uint64_t published_then = 0;
    asio::post(ex, [&] { published_then = hub->current_seq(); });
    settle(ctx);
    EXPECT_EQ(hub->current_seq(), kBurst);
    EXPECT_EQ(published_then, kBurst) << "the forwarder stepped aside with nobody woken";
  }
}

}  // namespace
}  // namespace jov::server::hub
