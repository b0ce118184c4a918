// WaitList's completions: posted plainly or as the waker's continuation, and
// the step after the lock of a wait that parks (async_wait_then).
#include "rt/detail/wait_list.h"
#include "rt/runtime.h"
#include "rt/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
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

// A wait parked on a list is woken from a handler of the same runtime,
// which goes on after the wake-up until another thread of the runtime has
// taken work from the shared queue. Posted as the waker's continuation, the
// completion waits in the waker's thread until that handler returns: it
// never runs beside it, though an idle thread was free. (Which thread runs
// it then is Asio's choice: the waker's usually, but a thread already awake
// may take it first. A plain completion is free to run at once on the idle
// thread.) The completion's executor is the runtime's own: a task's strand
// that is still running elsewhere runs what joins it there, continuation or
// not.
TEST(WaitListTest, AContinuationRunsOnlyOnceTheWakersHandlerReturns) {
  Runtime runtime(4, 1);
  auto p = std::make_shared<Parking>(runtime.executor());
  std::atomic<bool> waker_done = false;
  std::promise<bool> resumed;  // whether the waker's handler had returned
  bool parked = false;
  p->list.async_wait_then(
      p, [] { return false; }, [&] { parked = true; },
      asio::bind_executor(runtime.executor(), [&](boost::system::error_code ec) {
        EXPECT_FALSE(ec);
        resumed.set_value(waker_done.load());
      }));
  ASSERT_TRUE(parked) << "the step after the lock runs inside the initiation";

  std::promise<void> waker_returning;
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
    // A plain post behind it: once another thread has run it, that thread
    // has passed over everything queued before it, the completion included
    // had it been posted plainly.
    std::promise<std::thread::id> probe;
    asio::post(runtime.executor(), [&probe] { probe.set_value(std::this_thread::get_id()); });
    EXPECT_NE(probe.get_future().get(), std::this_thread::get_id());
    waker_done = true;
    waker_returning.set_value();
  });
  waker_returning.get_future().wait();
  EXPECT_TRUE(resumed.get_future().get()) << "resumed before the waker's handler returned";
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
