// The upload gate: at most its places at once, the others waiting oldest
// first (on one thread and on several), a cancelled wait taking no place.
#include "server/app/upload_gate.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/executor_work_guard.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"
#include "rt/task.h"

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

// One place, held; waiters queued one after the other, resumed by several
// threads. The holder leaves and asks again in the same step, on a runtime
// thread, as a handler that ends one upload and starts the next does: the
// place goes to the waiters oldest first, and the holder comes in last.
TEST(UploadGateTest, APlaceGivenBackGoesToTheOldestWaiterNotToANewcomerAcrossThreads) {
  constexpr int kWaiters = 6;
  rt::Runtime rt(4);
  auto gate = UploadGate::make(rt.executor(), 1);
  std::mutex mu;
  std::condition_variable all_in;
  std::vector<std::string> in;  // under mu
  const auto log = [&](std::string who) {
    std::lock_guard lock(mu);
    in.push_back(std::move(who));
    if (in.size() == kWaiters + 1) all_in.notify_all();
  };

  auto held = rt::block_on(rt.executor(), gate->enter());
  ASSERT_TRUE(held);
  // The waiters run on a context of their own, polled here until each has
  // parked in the gate before the next one comes.
  asio::io_context waiters;
  for (int k = 0; k < kWaiters; ++k) {
    asio::co_spawn(
        waiters,
        [](std::shared_ptr<UploadGate> gate, std::function<void(std::string)> log, int k) -> asio::awaitable<void> {
          UploadGate::Pass pass = co_await gate->enter();
          log(std::to_string(k));
        }(gate, log, k),
        asio::detached);
    waiters.restart();
    waiters.poll();
  }
  ASSERT_TRUE(in.empty());
  auto work = asio::make_work_guard(waiters);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&waiters] { waiters.run(); });

  auto again = rt::block_on(
      rt.executor(), [](std::shared_ptr<UploadGate> gate, UploadGate::Pass pass,
                        std::function<void(std::string)> log) -> asio::awaitable<void> {
        { UploadGate::Pass leaving = std::move(pass); }  // leaves...
        UploadGate::Pass next = co_await gate->enter();  // ...and asks again at once
        log("newcomer");
      }(gate, std::move(*held), log));
  EXPECT_TRUE(again);
  bool done = false;
  {
    std::unique_lock lock(mu);
    // A deadline for failure only: each waiter goes as soon as it is in.
    done = all_in.wait_for(lock, std::chrono::seconds(30), [&] { return in.size() == kWaiters + 1; });
  }
  work.reset();
  if (!done) waiters.stop();
  threads.clear();
  ASSERT_TRUE(done);
  EXPECT_EQ(in, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "newcomer"}));
}

}  // namespace
}  // namespace jov::server::app
