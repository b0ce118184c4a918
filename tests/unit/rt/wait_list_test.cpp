// WaitList's completions: posted plainly or as the waker's continuation, and
// the step after the lock of a wait that parks (async_wait_then).
#include "rt/detail/wait_list.h"
#include "rt/runtime.h"
#include "rt/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace jov::rt::detail {
namespace {

namespace asio = boost::asio;

struct Parking {
  explicit Parking(const asio::any_io_executor& ex) : list(mu, ex) {}
  std::mutex mu;
  WaitList list;
};

// Parks once on `p`, then records where and when it resumed.
struct Resumed {
  std::thread::id thread;
  bool waker_done = false;  // the waker's handler had returned
};

// A task parked on a list is woken from a handler of another task of the
// same runtime, which goes on for a while after the wake-up. Posted as the
// waker's continuation, the woken task runs on the waker's thread once its
// handler returns, never beside it on another thread; a plain completion is
// free to run at once on an idle thread (not checked: it may or may not).
TEST(WaitListTest, AContinuationRunsOnTheWakersThreadOnceItsHandlerReturns) {
  Runtime runtime(4, 1);
  auto p = std::make_shared<Parking>(runtime.executor());
  std::atomic<bool> waker_done = false;
  std::promise<Resumed> resumed;
  std::promise<void> parked;
  // A named lambda: the coroutine refers to its captures.
  auto parker = [&]() -> asio::awaitable<void> {
    auto wait = p->list.async_wait_then(
        p, [] { return false; }, [&] { parked.set_value(); }, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(wait);
    EXPECT_FALSE(ec);
    resumed.set_value(Resumed{std::this_thread::get_id(), waker_done.load()});
  };
  auto task = spawn(runtime.executor(), parker());
  parked.get_future().wait();  // the step after the lock ran: the wait is in the list

  std::promise<std::thread::id> waker_thread;
  asio::post(runtime.executor(), [&] {
    WaitOp* op = nullptr;
    {
      std::lock_guard lock(p->mu);
      op = p->list.pop();
    }
    if (op == nullptr) {
      ADD_FAILURE() << "nothing parked";
      return;
    }
    op->complete_as_continuation({});
    waker_thread.set_value(std::this_thread::get_id());
    // Room for the woken task to run elsewhere, were it posted plainly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    waker_done = true;
  });
  const std::thread::id waker = waker_thread.get_future().get();
  const Resumed r = resumed.get_future().get();
  EXPECT_EQ(r.thread, waker) << "resumed on another thread";
  EXPECT_TRUE(r.waker_done) << "resumed before the waker's handler returned";
  ASSERT_TRUE(task.wait_blocking());
}

// The step after the lock runs once the owner's mutex is free, whether the
// wait parks or completes at once, and before a parked wait can be woken.
TEST(WaitListTest, TheStepAfterAWaitRunsWithTheLockFreeWhetherItParksOrNot) {
  Runtime runtime(2, 1);
  for (const bool ready : {false, true}) {
    auto p = std::make_shared<Parking>(runtime.executor());
    std::atomic<int> after_runs = 0;
    std::atomic<bool> lock_was_free = false;
    std::promise<void> parked;
    auto waiter = [&, ready]() -> asio::awaitable<void> {
      auto wait = p->list.async_wait_then(
          p, [ready] { return ready; },
          [&] {
            std::unique_lock lock(p->mu, std::try_to_lock);
            lock_was_free = lock.owns_lock();
            ++after_runs;
            parked.set_value();
          },
          asio::as_tuple(asio::use_awaitable));
      auto [ec] = co_await std::move(wait);
      EXPECT_FALSE(ec);
    };
    auto task = spawn(runtime.executor(), waiter());
    parked.get_future().wait();
    if (!ready) {
      WaitOp* op = nullptr;
      {
        std::lock_guard lock(p->mu);
        op = p->list.pop();
      }
      ASSERT_NE(op, nullptr) << "parked";
      op->complete({});
    }
    ASSERT_TRUE(task.wait_blocking());
    EXPECT_EQ(after_runs.load(), 1) << "ready " << ready;
    EXPECT_TRUE(lock_was_free.load()) << "ready " << ready;
  }
}

}  // namespace
}  // namespace jov::rt::detail
