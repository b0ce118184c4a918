// Timed waits keep what they take: a value that arrives as the deadline
// fires is either returned or still in its channel, whichever way the two
// are ordered on the waiting task's strand; a caller cancelled as its
// operation completes is told what the operation did.
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt/timeout.h"
#include "rt_test_util.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <thread>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::settle;

// What a timed wait returned (nullopt: it reported its deadline) and what
// its channel still held right after.
struct Outcome {
  std::optional<int> returned;
  std::optional<int> left;
};

template <class Rx>
std::optional<int> take_left(Rx& rx) {
  auto v = rx.try_recv();
  return v ? std::optional<int>(*v) : std::nullopt;
}

asio::awaitable<void> timeout_around_recv(Receiver<int> rx, TimePoint deadline, std::optional<Outcome>& out) {
  auto got = co_await timeout_at(deadline, rx.recv());
  out.emplace(Outcome{got ? *got : std::nullopt, take_left(rx)});
}

asio::awaitable<void> timeout_around_pick(Receiver<int> rx, TimePoint deadline, std::optional<Outcome>& out) {
  Select sel(rx);
  auto got = co_await timeout_at(deadline, sel.next());
  out.emplace(Outcome{got ? std::get<0>(*got) : std::nullopt, take_left(rx)});
}

asio::awaitable<void> pick_until(Receiver<int> rx, TimePoint deadline, std::optional<Outcome>& out) {
  Select sel(rx);
  auto got = co_await sel.next_until(deadline);
  out.emplace(Outcome{got ? std::get<0>(*got) : std::nullopt, take_left(rx)});
}

asio::awaitable<void> oneshot_recv_until(Receiver<int> rx, TimePoint deadline, std::optional<Outcome>& out) {
  OneshotReceiver<int> one(std::move(rx));
  auto got = co_await one.recv_until(deadline);
  out.emplace(Outcome{got && *got ? std::optional<int>(**got) : std::nullopt, take_left(one)});
}

using Waiter = asio::awaitable<void> (*)(Receiver<int>, TimePoint, std::optional<Outcome>&);

// Which reaches the waiting task's strand first.
enum class First { deadline, value };

using Strand = asio::strand<asio::io_context::executor_type>;

// With every task parked and the deadline passed: queues the waiting task's
// resumption by its deadline timer on `strand` without running it. A handler
// on the bare context, which runs right after the context has collected the
// expired timer, occupies the strand first, so the timer's completion has to
// queue behind it there instead of running at once.
void queue_the_deadline(asio::io_context& ctx, Strand& strand) {
  asio::post(ctx, [&strand] { asio::post(strand, [] {}); });
  ctx.restart();
  ctx.poll_one();  // collects the timer, runs the handler above
  ctx.poll_one();  // the timer's completion: queued on the strand
}

TEST(TimedWaitTest, AValueArrivingAsTheDeadlineFiresIsReturnedOrLeftInItsChannel) {
  struct Case {
    std::string name;
    Waiter wait;
  } cases[] = {
      {"timeout around Receiver::recv", &timeout_around_recv},
      {"timeout around Select::next", &timeout_around_pick},
      {"Select::next_until", &pick_until},
      {"OneshotReceiver::recv_until", &oneshot_recv_until},
  };
  for (const auto& c : cases) {
    for (const First first : {First::deadline, First::value}) {
      SCOPED_TRACE(c.name + (first == First::deadline ? ", deadline first" : ", value first"));
      asio::io_context ctx(1);
      Strand strand = asio::make_strand(ctx);
      auto [tx, rx] = channel<int>(ctx.get_executor(), 4);
      std::optional<Outcome> seen;
      const TimePoint deadline = Clock::now() + 100ms;
      asio::co_spawn(strand, c.wait(std::move(rx), deadline, seen), asio::detached);
      settle(ctx);
      ASSERT_FALSE(seen) << "the wait ended early";

      if (first == First::value) {
        ASSERT_TRUE(tx.try_send(42));
      }
      std::this_thread::sleep_until(deadline + 1ms);
      if (first == First::deadline) {
        // The task's resumption by its deadline is queued; the value's
        // wake-up now queues behind it, so the task learns of the deadline
        // while the value is about to be taken.
        queue_the_deadline(ctx, strand);
        ASSERT_FALSE(seen);
        ASSERT_TRUE(tx.try_send(42));
      }
      settle(ctx);
      ASSERT_TRUE(seen) << "the wait has not ended";

      if (seen->returned) {
        EXPECT_EQ(*seen->returned, 42);
        EXPECT_FALSE(seen->left) << "returned and still in the channel";
      } else {
        EXPECT_EQ(seen->left, 42) << "the wait reported its deadline, but the value is gone from its channel";
      }
    }
  }
}

// With nothing sent, every kind of timed wait reports its deadline and takes
// nothing; a value sent afterwards is there for the next receive.
TEST(TimedWaitTest, ADeadlineWithNothingSentTakesNothing) {
  for (Waiter wait : {&timeout_around_recv, &timeout_around_pick, &pick_until, &oneshot_recv_until}) {
    asio::io_context ctx(1);
    auto [tx, rx] = channel<int>(ctx.get_executor(), 4);
    std::optional<Outcome> seen;
    auto task = spawn(ctx.get_executor(), wait(std::move(rx), Clock::now() + 5ms, seen));
    ctx.run_for(2s);
    ASSERT_TRUE(task.finished());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->returned, std::nullopt);
    EXPECT_EQ(seen->left, std::nullopt);
  }
}

// A pick whose deadline has passed still takes what is ready: a loop that
// runs until its deadline drains its input first.
TEST(TimedWaitTest, NextUntilTakesWhatIsReadyEvenPastItsDeadline) {
  asio::io_context ctx(1);
  auto [tx, rx] = channel<int>(ctx.get_executor(), 4);
  ASSERT_TRUE(tx.try_send(3));
  std::optional<Outcome> seen;
  auto task = spawn(ctx.get_executor(), pick_until(std::move(rx), Clock::now() - 1s, seen));
  settle(ctx);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->returned, 3);
}

asio::awaitable<void> recv_until_set(Receiver<int> rx, Event stop, std::optional<Outcome>& out) {
  auto got = co_await until(stop, rx.recv());
  out.emplace(Outcome{got ? *got : std::nullopt, take_left(rx)});
}

// An event in place of the deadline: the wait ends once it is set (already,
// or while waiting), takes nothing then, and returns a value sent first.
TEST(TimedWaitTest, UntilAnEventEndsTheWaitOnceSetAndTakesNothing) {
  enum class Case { set_before, set_while_waiting, value_first };
  for (Case c : {Case::set_before, Case::set_while_waiting, Case::value_first}) {
    asio::io_context ctx(1);
    auto [tx, rx] = channel<int>(ctx.get_executor(), 4);
    Event stop(ctx.get_executor());
    if (c == Case::set_before) stop.set();
    std::optional<Outcome> seen;
    auto task = spawn(ctx.get_executor(), recv_until_set(std::move(rx), stop, seen));
    settle(ctx);
    if (c == Case::set_while_waiting) {
      EXPECT_FALSE(task.finished());
      stop.set();
    }
    if (c == Case::value_first) {
      ASSERT_TRUE(tx.try_send(7));
    }
    settle(ctx);
    ASSERT_TRUE(task.finished()) << static_cast<int>(c);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->returned, c == Case::value_first ? std::optional<int>(7) : std::nullopt);
    EXPECT_EQ(seen->left, std::nullopt);
  }
}

// A caller cancelled at the moment its operation completes (the HTTP
// server's forced close of a handler, a task abort) learns what happened:
// the result when the operation took effect, operation_aborted when it did
// not; never a refusal for something done. Every ordering of the two on a
// one-thread context: either first, the other in the same handler or a few
// handlers later, for a send into a full channel and a receive from an empty
// one, with the caller throwing or reporting when cancelled.
enum class Said { completed, timed_out, aborted };

// The operation, reduced to whether it reports that it took effect.
asio::awaitable<bool> send_seven(Sender<int> tx) { co_return static_cast<bool>(co_await tx.send(7)); }
asio::awaitable<bool> receive_one(Receiver<int>& rx) { co_return (co_await rx.recv()).has_value(); }

asio::awaitable<void> cancellable_caller(bool throws, asio::awaitable<bool> op, std::optional<Said>& said) {
  co_await asio::this_coro::throw_if_cancelled(throws);
  try {
    auto done = co_await timeout(std::chrono::hours(1), std::move(op));
    said = !done ? Said::timed_out : *done ? Said::completed : Said::aborted;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) said = Said::aborted;
  }
}

// Runs `action` `hops` handlers from now on `ctx`.
void after_hops(asio::io_context& ctx, int hops, std::function<void()> action) {
  if (hops == 0) {
    action();
    return;
  }
  asio::post(ctx, [&ctx, hops, action = std::move(action)]() mutable { after_hops(ctx, hops - 1, std::move(action)); });
}

TEST(TimedWaitTest, ACallerCancelledAsItsOperationCompletesLearnsWhatHappened) {
  enum class Op { send_into_full, receive_from_empty };
  int completed = 0;
  int aborted = 0;
  for (const Op op : {Op::send_into_full, Op::receive_from_empty}) {
    for (const bool throws : {true, false}) {
      for (const bool cancel_first : {true, false}) {
        for (int hops = 0; hops < 6; ++hops) {
          SCOPED_TRACE(fmt::format("{}, caller {}, {} first, the other {} handlers later",
                                   op == Op::send_into_full ? "send" : "receive", throws ? "throws" : "reports",
                                   cancel_first ? "cancellation" : "completion", hops));
          asio::io_context ctx(1);
          auto [tx, rx] = channel<int>(ctx.get_executor(), 1);
          if (op == Op::send_into_full) {
            ASSERT_TRUE(tx.try_send(1));  // full: the send waits
          }
          asio::awaitable<bool> waited = op == Op::send_into_full ? send_seven(tx) : receive_one(rx);
          asio::cancellation_signal cancel;
          std::optional<Said> said;
          asio::co_spawn(ctx, cancellable_caller(throws, std::move(waited), said),
                         asio::bind_cancellation_slot(cancel.slot(), asio::detached));
          settle(ctx);
          ASSERT_FALSE(said) << "the wait ended early";

          // Completing: a place freed for the waiting send, a value for the
          // waiting receive.
          std::function<void()> complete = [&, op] {
            if (op == Op::send_into_full) {
              ASSERT_EQ(rx.try_recv(), 1);
            } else {
              ASSERT_TRUE(tx.try_send(7));
            }
          };
          std::function<void()> cancelling = [&] { cancel.emit(asio::cancellation_type::terminal); };
          asio::post(ctx, [&, first = cancel_first ? cancelling : complete,
                           second = cancel_first ? complete : cancelling] {
            first();
            after_hops(ctx, hops, second);
          });
          settle(ctx);
          ASSERT_TRUE(said) << "the wait has not ended";

          // Took effect: the sent value is in the channel, the received one
          // is not.
          const auto left = rx.try_recv();
          const bool took_effect = op == Op::send_into_full ? left.has_value() : !left.has_value();
          EXPECT_NE(*said, Said::timed_out);
          EXPECT_EQ(*said == Said::completed, took_effect)
              << (took_effect ? "done, but the caller was told it was not" : "told done, but it was not");
          (*said == Said::completed ? completed : aborted) += 1;
        }
      }
    }
  }
  // Both ends are reached: the table is no restatement of one outcome.
  EXPECT_GT(completed, 0);
  EXPECT_GT(aborted, 0);
}

}  // namespace
}  // namespace jov::rt
