// Runtime, tasks, timeouts, time arithmetic, intervals and the blocking pool.
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/time.h"
#include "rt/timeout.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;
using test::settle;

// Sets a flag when the coroutine frame holding it is gone.
struct EndedFlag {
  bool* ended;
  ~EndedFlag() { *ended = true; }
};

// Takes the Notifier by value, so the frame holds its own handle. The test never notifies it, so
// the frame ends only when something cancels or destroys it, and the flag then records that.
asio::awaitable<void> park_forever(Notifier never, bool* ended) {
  EndedFlag flag{ended};
  co_await never.notified();
}

// ---------------------------------------------------------------------------
// Runtime

TEST(RuntimeTest, RunsHandlersOnAllItsThreadsAtOnce) {
  constexpr int threads = 3;
  Runtime rt(threads);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0, finished = 0, met = 0;
  // Each handler blocks its thread until all three have arrived. If fewer than three threads ran
  // handlers at once, the waiting ones would give up after 10s and leave met below threads.
  for (int i = 0; i < threads; ++i) {
    asio::post(rt.executor(), [&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return arrived == threads; })) ++met;
      ++finished;
      cv.notify_all();
    });
  }
  // The test thread waits on the same mutex and condition until every handler has finished, so the
  // locals the handlers capture by reference stay alive while they use them.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return finished == threads; });
  EXPECT_EQ(met, threads) << "handlers did not all run concurrently";
}

TEST(RuntimeTest, DestructionFreesTasksThatAreStillWaiting) {
  bool ended = false;
  std::optional<Sender<int>> sender;  // outlives the runtime: nothing wakes the task
  {
    Runtime rt(2);
    auto [tx, rx] = channel<int>(rt.executor(), 1);
    sender.emplace(std::move(tx));
    // The task owns the receiver it waits on: only the runtime can free it.
    auto task = spawn(rt.executor(), [](Receiver<int> rx, bool* ended) -> asio::awaitable<void> {
      EndedFlag flag{ended};
      co_await rx.recv();
    }(std::move(rx), &ended));
    // join_for(10ms) fails only while the task is unfinished, so a true result shows the task
    // suspended in recv() before the runtime is destroyed.
    auto parked =
        run_on(rt, [](Task<void> t) -> asio::awaitable<bool> { co_return !(co_await t.join_for(10ms)); }(task));
    ASSERT_TRUE(parked && *parked);
  }
  // Leaving the scope destroyed the runtime while the frame still waited. The flag is set only if
  // that destroyed the suspended frame.
  EXPECT_TRUE(ended);
}

// ---------------------------------------------------------------------------
// Tasks

TEST(TaskTest, JoinGivesTheResultOnce) {
  Runtime rt(2);
  auto task = spawn(rt.executor(), []() -> asio::awaitable<int> { co_return 42; }());
  // Both joins run in one coroutine on the same handle. The first takes the result, so the second
  // gets TaskErrc::taken instead of 42 again.
  auto joined = run_on(rt, [](Task<int> t) -> asio::awaitable<std::pair<Task<int>::Outcome, Task<int>::Outcome>> {
    auto first = co_await t.join();
    auto second = co_await t.join();
    co_return std::pair{first, second};
  }(task));
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->first, 42);
  ASSERT_FALSE(joined->second);
  EXPECT_EQ(joined->second.error().code, TaskErrc::taken);
}

TEST(TaskTest, AnEscapingExceptionBecomesFailed) {
  Runtime rt(1);
  auto outcome = spawn(rt.executor(),
                       []() -> asio::awaitable<void> {
                         // The co_return after the throw only makes the lambda a coroutine; the
                         // exception escapes before it.
                         throw std::runtime_error("boom");
                         co_return;
                       }())
                     .wait_blocking();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, TaskErrc::failed);
  EXPECT_EQ(outcome.error().message(), "task failed: boom");
}

// The abort is issued only after the first join gave up. The second join, with a far longer limit,
// must then report aborted rather than timed_out, and by then the frame has unwound.
TEST(TaskTest, JoinForTimesOutThenAbortEndsTheTask) {
  Runtime rt(2);
  Notifier never(rt.executor());
  bool ended = false;
  auto task = spawn(rt.executor(), park_forever(never, &ended));

  auto outcomes = run_on(rt, [](Task<void> t) -> asio::awaitable<std::pair<Task<void>::Outcome, Task<void>::Outcome>> {
    auto first = co_await t.join_for(20ms);
    t.abort();
    auto second = co_await t.join_for(5s);
    co_return std::pair{first, second};
  }(task));
  ASSERT_TRUE(outcomes) << outcomes.error();
  ASSERT_FALSE(outcomes->first);
  EXPECT_EQ(outcomes->first.error().code, TaskErrc::timed_out);
  ASSERT_FALSE(outcomes->second);
  EXPECT_EQ(outcomes->second.error().code, TaskErrc::aborted);
  EXPECT_TRUE(ended) << "the aborted task's frame was unwound";
}

TEST(TaskTest, StopAbortsATaskThatOutlivesItsGrace) {
  Runtime rt(2);
  Notifier never(rt.executor());
  bool ended = false;
  auto task = spawn(rt.executor(), park_forever(never, &ended));
  // park_forever never looks at a soft stop request. So after the 10ms grace, stop falls back to
  // an abort and reports aborted.
  auto stopped =
      run_on(rt, [](Task<void> t) -> asio::awaitable<Task<void>::Outcome> { co_return co_await t.stop(10ms); }(task));
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_FALSE(*stopped);
  EXPECT_EQ(stopped->error().code, TaskErrc::aborted);
  EXPECT_TRUE(ended);
}

// ---------------------------------------------------------------------------
// timeout

TEST(TimeoutTest, ReturnsAResultThatIsReadyWithoutWaiting) {
  asio::io_context ctx(1);
  auto task = spawn(ctx.get_executor(), []() -> asio::awaitable<std::expected<int, TimedOut>> {
    co_return co_await timeout(1h, []() -> asio::awaitable<int> { co_return 5; }());
  }());
  // settle runs only handlers that are ready. With a one-hour deadline, finished() can be true
  // only if timeout handed back the ready value without waiting on its timer.
  settle(ctx);
  ASSERT_TRUE(task.finished()) << "timeout kept waiting for its deadline";
  EXPECT_EQ(task.wait_blocking(), 5);
}

TEST(TimeoutTest, ReturnsTheResultOfAnOperationThatWaited) {
  Runtime rt(2);
  auto r = run_on(rt, []() -> asio::awaitable<std::expected<int, TimedOut>> {
    co_return co_await timeout(1h, []() -> asio::awaitable<int> {
      co_await sleep_for(1ms);
      co_return 6;
    }());
  }());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 6);
}

TEST(TimeoutTest, TimedOutOperationHasWoundUpWhenTimeoutReturns) {
  Runtime rt(2);
  Notifier never(rt.executor());
  bool ended = false;
  // *ended is read right after timeout returns, inside the same task. A true value shows the inner
  // operation's frame was destroyed before timeout gave back its TimedOut result.
  auto r = run_on(rt, [](Notifier never, bool* ended) -> asio::awaitable<bool> {
    auto result = co_await timeout(10ms, park_forever(never, ended));
    EXPECT_FALSE(result);
    co_return *ended;
  }(never, &ended));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r) << "the operation was still running after timeout returned";
}

TEST(TimeoutTest, AbortingTheCallerWindsTheOperationUp) {
  Runtime rt(2);
  Notifier never(rt.executor());
  bool ended = false;
  auto task = spawn(rt.executor(), [](Notifier never, bool* ended) -> asio::awaitable<void> {
    co_await timeout(1h, park_forever(never, ended));
  }(never, &ended));
  auto outcome = run_on(rt, [](Task<void> t) -> asio::awaitable<Task<void>::Outcome> {
    // The 5ms sleep lets the spawned task enter timeout and park. The abort must then reach
    // through timeout into park_forever, whose flag shows it unwound.
    co_await sleep_for(5ms);
    t.abort();
    co_return co_await t.join();
  }(task));
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().code, TaskErrc::aborted);
  EXPECT_TRUE(ended);
}

// ---------------------------------------------------------------------------
// Time arithmetic and intervals

constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();

TEST(SaturatingDeadlineTest, ClampsAtTheEndOfTheClock) {
  const TimePoint zero{};
  const TimePoint late = TimePoint::max() - 1s;
  struct Case {
    TimePoint now;
    std::uint64_t ms;
    TimePoint want;
  } cases[] = {
      {zero, 0, zero},
      {zero, 1500, zero + 1500ms},
      {late, 999, late + 999ms},
      {late, 1000, TimePoint::max()},
      {late, 5000, TimePoint::max()},
      {zero, kMaxU64, TimePoint::max()},
      {zero, kMaxU64 / 1'000'000, TimePoint::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_deadline(c.now, c.ms), c.want) << c.ms << " ms";
  }
}

TEST(NextTickTest, KeepsTheGridSkipsOrDelaysMissedTicks) {
  const TimePoint t0{};
  const Duration p = 250ms;
  struct Case {
    Duration taken_after;  // how long after its due time the tick was taken
    MissedTickBehavior how;
    Duration want;  // next due time, relative to the tick that was taken
  } cases[] = {
      {0ms, MissedTickBehavior::skip, 250ms},    {100ms, MissedTickBehavior::skip, 250ms},
      {100ms, MissedTickBehavior::delay, 250ms}, {250ms, MissedTickBehavior::skip, 500ms},
      {260ms, MissedTickBehavior::skip, 500ms},  {1010ms, MissedTickBehavior::skip, 1250ms},
      {260ms, MissedTickBehavior::delay, 510ms}, {1010ms, MissedTickBehavior::delay, 1260ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick(t0, t0 + c.taken_after, p, c.how), t0 + c.want)
        << "taken " << c.taken_after.count() << "ns late, behaviour " << static_cast<int>(c.how);
  }
  // Adding the period to a tick 1ms before the clock's end would overflow, so the result saturates
  // at max.
  EXPECT_EQ(next_tick(TimePoint::max() - 1ms, TimePoint::max() - 1ms, p, MissedTickBehavior::skip), TimePoint::max());
}

TEST(IntervalTest, LateTicksAreNotBunched) {
  asio::io_context ctx(1);
  for (auto how : {MissedTickBehavior::skip, MissedTickBehavior::delay}) {
    // The first tick is ten periods in the past. The first poll returns it, but the missed ticks
    // must not follow at once: skip moves to the next grid point after now, and delay waits a
    // period from now.
    const TimePoint first = Clock::now() - 10h;
    Interval iv(ctx.get_executor(), first, 1h, how);
    EXPECT_EQ(iv.poll(), first);
    EXPECT_EQ(iv.poll(), std::nullopt) << "ticks missed while late must not come at once";
  }
}

// ---------------------------------------------------------------------------
// Blocking pool

TEST(BlockingPoolTest, RunsOffTheRuntimeAndReturnsTheResult) {
  Runtime rt(1, 1);
  auto r = run_on(rt, [](Runtime& rt) -> asio::awaitable<std::pair<int, bool>> {
    bool on_runtime = true;
    // on_runtime records whether the pool's function ran on a runtime thread. 7 is passed back as
    // the awaited value.
    int v = co_await rt.blocking().run([&] {
      on_runtime = rt.executor().running_in_this_thread();
      return 7;
    });
    co_return std::pair{v, on_runtime};
  }(rt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->first, 7);
  EXPECT_FALSE(r->second);
}

TEST(BlockingPoolTest, RethrowsWhatTheFunctionThrew) {
  Runtime rt(1, 1);
  auto r = run_on(rt, [](Runtime& rt) -> asio::awaitable<std::string> {
    try {
      // run rethrows the function's exception in the awaiting coroutine, where it is caught and
      // its message returned.
      co_await rt.blocking().run([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }(rt));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "disk on fire");
}

// An aborted caller of run_to_end() stays until the function it lent its
// data to has returned.
TEST(BlockingPoolTest, RunToEndKeepsAnAbortedCallerUntilTheFunctionReturns) {
  struct Case {
    const char* name;
    bool to_end;
  };
  for (const Case c : {Case{"run_to_end", true}}) {
    SCOPED_TRACE(c.name);
    Runtime rt(2, 1);
    // The function's state is its own: it may outlive a test that ended early.
    auto started = std::make_shared<std::promise<void>>();
    auto started_seen = started->get_future();
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // Destroyed before the runtime: a test that ends early releases the
    // function (a broken promise) before the pool joins it.
    std::promise<void> release;
    // The job holds its shared state by value, so every copy owns it. It waits at most 60s for
    // release, then marks that it returned.
    auto job = [started, released = release.get_future().share(), returned] {
      started->set_value();
      (void)released.wait_for(60s);
      *returned = true;
      return 1;
    };
    auto caller = spawn(rt.executor(), [](Runtime& rt, decltype(job) job, bool to_end) -> asio::awaitable<int> {
      co_return to_end ? co_await rt.blocking().run_to_end(job) : co_await rt.blocking().run(job);
    }(rt, job, c.to_end));
    // The abort is issued only once the function has started, so it lands while the function is
    // using the caller's data.
    ASSERT_EQ(started_seen.wait_for(10s), std::future_status::ready) << "the pool never ran the function";
    caller.abort();
    auto first = run_on(rt, [](Task<int> t) -> asio::awaitable<Task<int>::Outcome> {
      co_return co_await t.join_for(50ms);
    }(caller));
    ASSERT_TRUE(first) << first.error();
    ASSERT_FALSE(*first);
    // With run_to_end, the caller cannot end while the function runs, so the 50ms join times out.
    // A plain run would end aborted at once.
    EXPECT_EQ(first->error().code, c.to_end ? TaskErrc::timed_out : TaskErrc::aborted);
    release.set_value();
    auto second = run_on(rt, [](Task<int> t) -> asio::awaitable<Task<int>::Outcome> {
      co_return co_await t.join_for(5s);
    }(caller));
    ASSERT_TRUE(second) << second.error();
    // Once released, the caller may complete or end aborted. Either passes, as long as the join
    // did not time out.
    EXPECT_TRUE(*second || second->error().code != TaskErrc::timed_out) << "the caller ended";
    if (c.to_end) {
      EXPECT_TRUE(*returned) << "released only once the function returned";
    }
  }
}

// Stopping the pool settles what is still queued at once: a queued run()'s
// caller sees operation_aborted and a queued post() is destroyed unrun,
// while the running function is still running and long before the pool
// object goes away; whatever is handed to the pool after stop() is settled
// the same way.
TEST(BlockingPoolTest, StopAbortsQueuedCallsAtOnceWhileTheRunningOneFinishes) {
  Runtime rt(1, 1);
  // A pool of its own with one worker, separate from the runtime, so the test controls when it
  // stops and joins.
  BlockingPool pool(1);
  std::atomic<bool> started = false;
  std::atomic<bool> release = false;
  // However the test ends, the running function returns before the pool joins.
  struct Release {
    std::atomic<bool>* flag;
    ~Release() { *flag = true; }
  } release_at_end{&release};
  std::atomic<int> ran = 0;
  // Maps how run was settled to a number: a result, -1 for operation_aborted, -2 for any other
  // system error.
  auto caller = [](BlockingPool& pool, std::function<int()> fn) -> asio::awaitable<int> {
    try {
      co_return co_await pool.run(std::move(fn));
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::operation_aborted ? -1 : -2;
    }
  };
  // This function occupies the pool's only worker until release is set, so later calls stay
  // queued.
  auto first = spawn(rt.executor(), caller(pool, [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return 1;
  }));
  for (const auto give_up = std::chrono::steady_clock::now() + 10s; !started;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the pool never ran the first function";
    std::this_thread::sleep_for(1ms);
  }
  // Queued behind the blocking function. ran counts any function that actually runs, and should
  // stay 0.
  auto queued = spawn(rt.executor(), caller(pool, [&] { return ++ran; }));
  // One runtime thread: once this has run, the caller above has queued its call.
  ASSERT_TRUE(run_on(rt, []() -> asio::awaitable<void> { co_return; }()));
  struct Dropped {
    std::atomic<int>* count;
    explicit Dropped(std::atomic<int>* c) : count(c) {}
    // The move constructor nulls the source, so only the last owner counts. Moving the closure
    // into the pool's queue therefore adds one count, when it is finally destroyed.
    Dropped(Dropped&& o) noexcept : count(std::exchange(o.count, nullptr)) {}
    ~Dropped() {
      if (count != nullptr) ++*count;
    }
  };
  std::atomic<int> dropped = 0;
  pool.post([&ran, d = Dropped(&dropped)] { ++ran; });

  pool.stop();
  EXPECT_EQ(dropped.load(), 1) << "the queued post() is destroyed at stop";
  auto aborted = run_on(rt, [](Task<int> t) -> asio::awaitable<Task<int>::Outcome> {
    co_return co_await t.join_for(5s);
  }(queued));
  ASSERT_TRUE(aborted) << aborted.error();
  // A successful outcome of -1 shows the queued caller caught operation_aborted within the 5s
  // join, while the pool object still exists.
  ASSERT_TRUE(*aborted) << "the queued caller is answered at stop, not when the pool is destroyed";
  EXPECT_EQ(**aborted, -1);
  EXPECT_FALSE(release.load()) << "while the running function still runs";

  // Handed over after stop(): settled at once, never run.
  auto late = run_on(rt, caller(pool, [&] { return ++ran; }));
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(*late, -1);
  pool.post([&ran, d = Dropped(&dropped)] { ++ran; });
  EXPECT_EQ(dropped.load(), 2);

  // Lets the blocking function's loop end, so the first caller completes with 1.
  release = true;
  auto finished = run_on(rt, [](Task<int> t) -> asio::awaitable<Task<int>::Outcome> {
    co_return co_await t.join_for(5s);
  }(first));
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_TRUE(*finished);
  EXPECT_EQ(**finished, 1) << "the running function finishes";
  // Waits for the worker thread. By now neither queued nor late functions ran, so ran is still 0.
  pool.join();
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace jov::rt
