// TaskGroup: ownership of background tasks, soft stop, hard cancel.
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task_group.h"
#include "rt/time.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;

// Counts coroutine frames that are gone.
struct Ended {
  std::shared_ptr<std::atomic<int>> count;
  ~Ended() { ++*count; }
};

// Ends when the group asks it to.
asio::awaitable<void> polite(TaskGroup* g, std::shared_ptr<std::atomic<int>> ended) {
  Ended e{ended};
  co_await g->stopping();
}

// Ignores the stop request; only the hard cancel ends its wait.
asio::awaitable<void> stubborn(std::shared_ptr<std::atomic<int>> ended) {
  Ended e{ended};
  for (;;) co_await sleep_for(10s);
}

// Swallows the abort, then blocks its thread for a while (a blocking call
// is the one thing a cancellation cannot cut short).
asio::awaitable<void> deaf(std::shared_ptr<std::atomic<int>> ended) {
  Ended e{ended};
  try {
    co_await sleep_for(10s);
  } catch (...) {
  }
  std::this_thread::sleep_for(300ms);
}

TEST(TaskGroupTest, StopEndsEveryTaskIncludingOneThatIgnoresTheRequest) {
  Runtime rt(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  TaskGroup g(rt.executor());
  ASSERT_TRUE(g.spawn(polite(&g, ended)));
  ASSERT_TRUE(g.spawn(polite(&g, ended)));
  ASSERT_TRUE(g.spawn(stubborn(ended)));
  EXPECT_EQ(g.size(), 3u);

  auto start = Clock::now();
  auto left = run_on(rt, g.stop(100ms));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(ended->load(), 3);
  EXPECT_EQ(g.size(), 0u);
  // The polite ones ended at the request; only the stubborn one needed the
  // grace and the abort.
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(g.spawn(polite(&g, ended))) << "a stopped group takes no new task";
}

TEST(TaskGroupTest, StopWithOnlyPoliteTasksDoesNotWaitForTheGrace) {
  Runtime rt(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  TaskGroup g(rt.executor());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(g.spawn(polite(&g, ended)));
  auto start = Clock::now();
  auto left = run_on(rt, g.stop(30s));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, 0u);
  EXPECT_EQ(ended->load(), 10);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(TaskGroupTest, ReportsATaskThatSurvivesTheAbortGrace) {
  Runtime rt(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  TaskGroup g(rt.executor());
  ASSERT_TRUE(g.spawn(deaf(ended)));
  auto left = run_on(rt, g.stop(10ms, 50ms));
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, 1u);
  // It still ends by itself, and then leaves the group.
  auto idle = run_on(rt, g.idle());
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(ended->load(), 1);
  EXPECT_EQ(g.size(), 0u);
}

TEST(TaskGroupTest, FinishedTasksLeaveAndFailuresAreReported) {
  Runtime rt(2);
  std::mutex mu;
  std::vector<std::string> failures;
  TaskGroup g(rt.executor(), [&](const std::string& name, const std::string& what) {
    std::lock_guard lock(mu);
    failures.push_back(name + ": " + what);
  });
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(g.spawn([]() -> asio::awaitable<void> { co_return; }()));
  }
  ASSERT_TRUE(g.spawn(
      []() -> asio::awaitable<void> {
        co_await sleep_for(1ms);
        throw std::runtime_error("boom");
      }(),
      "thrower"));
  auto idle = run_on(rt, g.idle());
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(g.size(), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "thrower: boom");
}

TEST(TaskGroupTest, DestructorAbortsWhatIsStillHeld) {
  Runtime rt(2);
  auto ended = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup g(rt.executor());
    ASSERT_TRUE(g.spawn(stubborn(ended)));
    ASSERT_TRUE(g.spawn(stubborn(ended)));
  }
  auto waited = run_on(rt, [ended]() -> asio::awaitable<void> {
    while (ended->load() < 2) co_await sleep_for(1ms);
  }());
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_EQ(ended->load(), 2);
}

}  // namespace
}  // namespace jov::rt
