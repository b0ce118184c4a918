// The upload gate: at most its places at once, the others waiting oldest
// first, a cancelled wait taking no place.
#include "server/app/upload_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace jov::server::app {
namespace {

namespace asio = boost::asio;

TEST(UploadGateTest, TakesHalfThePoolAndAtLeastOneThread) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {16, 8}};
  for (const auto& [threads, places] : cases) EXPECT_EQ(UploadGate::for_pool(threads), places) << threads;
}

TEST(UploadGateTest, LetsInItsPlacesAndTheOthersOldestFirstACancelledWaitTakingNone) {
  asio::io_context ctx;
  auto gate = UploadGate::make(ctx.get_executor(), 2);
  std::vector<std::string> in;
  std::vector<std::optional<UploadGate::Pass>> passes(5);
  auto enter = [&](std::size_t k) -> asio::awaitable<void> {
    passes[k].emplace(co_await gate->enter());
    in.push_back(std::to_string(k));
  };
  const auto settle = [&] {
    ctx.restart();
    ctx.poll();
  };
  asio::cancellation_signal cancel_third;
  asio::co_spawn(ctx, enter(0), asio::detached);
  asio::co_spawn(ctx, enter(1), asio::detached);
  asio::co_spawn(ctx, enter(2), asio::bind_cancellation_slot(cancel_third.slot(), asio::detached));
  asio::co_spawn(ctx, enter(3), asio::detached);
  asio::co_spawn(ctx, enter(4), asio::detached);
  settle();
  EXPECT_EQ(in, (std::vector<std::string>{"0", "1"}));

  cancel_third.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(in, (std::vector<std::string>{"0", "1"})) << "a cancelled wait does not get in";

  passes[1].reset();
  settle();
  EXPECT_EQ(in, (std::vector<std::string>{"0", "1", "3"})) << "the place goes to the oldest waiter still waiting";

  passes[0].reset();
  settle();
  EXPECT_EQ(in, (std::vector<std::string>{"0", "1", "3", "4"})) << "the cancelled wait took no place";
  EXPECT_FALSE(passes[2].has_value());
}

}  // namespace
}  // namespace jov::server::app
