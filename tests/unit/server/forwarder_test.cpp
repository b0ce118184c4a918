// The event forwarder: numbering both kinds of events, the team-state table
// updated before publication, and its end.
#include "server/hub/forwarder.h"

#include "server/app_routes/event_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace jov::server::hub
