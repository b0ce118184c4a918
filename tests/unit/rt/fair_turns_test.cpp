// FairTurns and its Turn tokens: order, bound, giving back, cancellation.
#include "rt/fair_turns.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using test::settle;

// How a queued task ended: with a turn, or aborted.
enum class Got { nothing, turn, aborted };

// Takes a turn, records it, then holds it until `hold` is notified (never,
// when nobody does) or the task is cancelled.
asio::awaitable<void> take_and_hold(FairTurns turns, Got* got, std::optional<Notifier> hold) {
  try {
    Turn turn = co_await turns.acquire();
    *got = Got::turn;
    if (hold) co_await hold->notified();
  } catch (const boost::system::system_error&) {
    if (*got == Got::nothing) *got = Got::aborted;
  }
}

TEST(FairTurnsTest, WaitersAreServedOldestFirstAndNobodyCutsIn) {
  asio::io_context ctx(1);
  FairTurns turns(ctx.get_executor(), 1);
  std::optional<Turn> first = turns.try_acquire();
  ASSERT_TRUE(first && first->held());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        ctx,
        [](FairTurns t, std::vector<int>* order, int i) -> asio::awaitable<void> {
          Turn turn = co_await t.acquire();
          order->push_back(i);
        }(turns, &order, i),
        asio::detached);
    settle(ctx);  // queued in this order
  }
  EXPECT_EQ(turns.waiting(), 5u);
  EXPECT_FALSE(turns.try_acquire()) << "a late comer does not take a turn ahead of the queue";
  first.reset();  // its token is dropped: the turn goes to the oldest waiter
  settle(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(turns.held(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_TRUE(turns.try_acquire());
}

// Every way a token can go gives its turn back once, and only once.
TEST(FairTurnsTest, ATokenGivesItsTurnBackHoweverItGoes) {
  struct Case {
    std::string name;
    std::function<void(std::optional<Turn>& token, FairTurns& turns)> go;
  };
  const std::vector<Case> cases = {
      {"released", [](std::optional<Turn>& t, FairTurns&) { t->release(); }},
      {"destroyed", [](std::optional<Turn>& t, FairTurns&) { t.reset(); }},
      {"moved away, then the new holder dropped",
       [](std::optional<Turn>& t, FairTurns&) {
         Turn other(std::move(*t));
         EXPECT_FALSE(t->held());
         t.reset();  // the moved-from token gives nothing back
       }},
      {"assigned over by an empty token", [](std::optional<Turn>& t, FairTurns&) { *t = Turn(); }},
      {"assigned over by another turn",
       [](std::optional<Turn>& t, FairTurns& turns) {
         std::optional<Turn> second = turns.try_acquire();
         ASSERT_FALSE(second) << "both turns are out";
         t->release();
         second = turns.try_acquire();
         ASSERT_TRUE(second);
         Turn third;
         third = std::move(*second);  // a held token assigned over an empty one
         *t = std::move(third);       // and over a released one
         EXPECT_EQ(turns.held(), 2u);
         EXPECT_FALSE(third.held());
         t.reset();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx(1);
    FairTurns turns(ctx.get_executor(), 2);
    std::optional<Turn> token = turns.try_acquire();
    ASSERT_TRUE(token);
    std::optional<Turn> kept = turns.try_acquire();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(turns.try_acquire()) << "both turns are out";
    c.go(token, turns);
    token.reset();
    EXPECT_EQ(turns.held(), 1u);
    EXPECT_TRUE(turns.try_acquire()) << "the turn is free again";
    EXPECT_EQ(turns.held(), 1u) << "a temporary token gave its turn back at once";
  }
}

TEST(FairTurnsTest, WithoutALimitEveryoneGetsATurnAtOnce) {
  asio::io_context ctx(1);
  FairTurns turns(ctx.get_executor(), 0);
  std::vector<Turn> held;
  for (int i = 0; i < 100; ++i) {
    std::optional<Turn> one = turns.try_acquire();
    ASSERT_TRUE(one);
    held.push_back(std::move(*one));
  }
  Got got = Got::nothing;
  asio::co_spawn(ctx, take_and_hold(turns, &got, std::nullopt), asio::detached);
  settle(ctx);
  EXPECT_EQ(got, Got::turn);
  EXPECT_EQ(turns.waiting(), 0u);
  EXPECT_EQ(turns.held(), 100u);
  held.clear();
  EXPECT_EQ(turns.held(), 0u);
}

TEST(FairTurnsTest, AWaiterCancelledWhileQueuedLeavesTheQueue) {
  asio::io_context ctx(1);
  FairTurns turns(ctx.get_executor(), 1);
  std::optional<Turn> first = turns.try_acquire();
  asio::cancellation_signal cancel_a;
  Got a = Got::nothing, b = Got::nothing;
  asio::co_spawn(ctx, take_and_hold(turns, &a, std::nullopt),
                 asio::bind_cancellation_slot(cancel_a.slot(), asio::detached));
  asio::co_spawn(ctx, take_and_hold(turns, &b, std::nullopt), asio::detached);
  settle(ctx);
  ASSERT_EQ(turns.waiting(), 2u);
  cancel_a.emit(asio::cancellation_type::terminal);
  settle(ctx);
  EXPECT_EQ(a, Got::aborted);
  EXPECT_EQ(turns.waiting(), 1u);
  first.reset();
  settle(ctx);
  EXPECT_EQ(b, Got::turn) << "the turn skips the waiter that left";
  EXPECT_EQ(turns.held(), 0u) << "and came back when its task ended";
}

// A turn handed to a waiter at the moment it goes is not lost: it comes to
// the waiter, whose next wait throws and drops it, or, when the waiter's
// frame is destroyed before it resumes, it goes on at once.
TEST(FairTurnsTest, ATurnHandedToAWaiterThatGoesAtThatMomentGoesOn) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed ? "frame destroyed before it resumed" : "cancelled as it was handed the turn");
    asio::io_context ctx(1);
    std::optional<asio::io_context> side(std::in_place, 1);  // where the first waiter runs
    FairTurns turns(ctx.get_executor(), 1);
    std::optional<Turn> first = turns.try_acquire();
    asio::cancellation_signal cancel_a;
    Got a = Got::nothing, b = Got::nothing;
    Notifier never(ctx.get_executor());
    asio::co_spawn(*side, take_and_hold(turns, &a, never), asio::bind_cancellation_slot(cancel_a.slot(), asio::detached));
    settle(*side);
    asio::co_spawn(ctx, take_and_hold(turns, &b, never), asio::detached);
    settle(ctx);
    ASSERT_EQ(turns.waiting(), 2u);
    first.reset();  // handed to the first waiter: its wake-up is posted
    EXPECT_EQ(turns.waiting(), 1u);
    if (destroyed) {
      side.reset();  // its frame goes with the posted wake-up
    } else {
      cancel_a.emit(asio::cancellation_type::terminal);
      settle(*side);
      EXPECT_EQ(a, Got::turn) << "the turn came to it as it was cancelled";
    }
    settle(ctx);
    EXPECT_EQ(b, Got::turn) << "the turn went on to the next waiter";
    EXPECT_EQ(turns.held(), 1u);
    EXPECT_EQ(turns.waiting(), 0u);
  }
}

// A turn taken at once, with nobody waiting, is counted out before the
// task resumes: when its frame is destroyed first, the turn comes back.
TEST(FairTurnsTest, ATurnTakenAtOnceByAFrameDestroyedBeforeItResumesComesBack) {
  asio::io_context ctx(1);
  std::optional<asio::io_context> side(std::in_place, 1);  // where the taker runs
  FairTurns turns(ctx.get_executor(), 1);
  Got a = Got::nothing, b = Got::nothing;
  Notifier never(ctx.get_executor());
  asio::co_spawn(*side, take_and_hold(turns, &a, never), asio::detached);
  // One handler at a time, up to the one that took the turn: its resumption
  // is posted, not run.
  while (turns.held() == 0) ASSERT_EQ(side->run_one(), 1u) << "the task parked without taking the turn";
  EXPECT_EQ(a, Got::nothing) << "it has not resumed yet";
  side.reset();  // its frame goes with the posted resumption
  EXPECT_EQ(turns.held(), 0u) << "the turn came back";
  asio::co_spawn(ctx, take_and_hold(turns, &b, never), asio::detached);
  settle(ctx);
  EXPECT_EQ(b, Got::turn) << "and the next task takes it";
}

// Many tasks on a runtime of several threads, each taking a turn many times
// and yielding while it holds it: never more than the limit hold one, and
// every turn comes back.
TEST(FairTurnsTest, TheLimitHoldsAcrossThreads) {
  constexpr std::size_t kLimit = 3;
  constexpr int kTasks = 64, kRounds = 50;
  Runtime rt(4);
  FairTurns turns(rt.executor(), kLimit);
  std::atomic<int> inside{0}, most{0}, rounds{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(spawn(rt.executor(), [](FairTurns t, std::atomic<int>* inside, std::atomic<int>* most,
                                            std::atomic<int>* rounds) -> asio::awaitable<void> {
      for (int r = 0; r < kRounds; ++r) {
        Turn turn = co_await t.acquire();
        const int now = inside->fetch_add(1) + 1;
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // others run meanwhile
        inside->fetch_sub(1);
        rounds->fetch_add(1);
      }
    }(turns, &inside, &most, &rounds)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.wait_blocking());
  EXPECT_EQ(rounds.load(), kTasks * kRounds);
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(turns.held(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace jov::rt
