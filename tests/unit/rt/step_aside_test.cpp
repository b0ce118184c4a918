// WakeMark: which wake-ups leave a woken task waiting behind the waker on
// its thread, and so make a step aside worth its cost.
#include "rt/step_aside.h"

#include "rt/channel.h"
#include "rt/select.h"
#include "rt/task.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace jov::rt {
namespace {

namespace asio = boost::asio;

TEST(WakeMarkTest, OnlyAWaiterWokenAsThisThreadsContinuationCounts) {
  enum class Waiter { recv, select, sender, none };
  struct Case {
    std::string name;
    Waiter waiter;  // who waits on the channel when the handler acts
    bool woke;
  };
  const std::vector<Case> cases = {
      {"a send to a receiver parked in recv()", Waiter::recv, true},
      {"a send to a receiver parked in a Select", Waiter::select, true},
      {"a send with no receiver waiting", Waiter::none, false},
      // A take wakes a sender waiting for room plainly, not as a continuation.
      {"a take that frees room for a parked sender", Waiter::sender, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx(1);
    auto ex = ctx.get_executor();
    auto [tx, rx] = channel<int>(ex, 1);
    std::optional<int> got;
    bool sent = false;
    Task<void> waiter;
    switch (c.waiter) {
      case Waiter::recv:
        waiter = spawn(ex, [](Receiver<int>& rx, std::optional<int>& got) -> asio::awaitable<void> {
          got = co_await rx.recv();
        }(rx, got));
        break;
      case Waiter::select:
        waiter = spawn(ex, [](Receiver<int>& rx, std::optional<int>& got) -> asio::awaitable<void> {
          Select select(rx);
          got = std::get<0>(co_await select.next());
        }(rx, got));
        break;
      case Waiter::sender:
        ASSERT_TRUE(tx.try_send(1));  // the channel is full: the next send waits
        waiter = spawn(ex, [](Sender<int> tx, bool& sent) -> asio::awaitable<void> {
          sent = (co_await tx.send(2)).has_value();
        }(tx, sent));
        break;
      case Waiter::none:
        break;
    }
    test::settle(ctx);
    ASSERT_FALSE(got || sent) << "the waiter waits";

    // The waker runs as a handler of the context, as every task does.
    std::optional<bool> woke;
    asio::post(ex, [&] {
      const WakeMark mark;
      if (c.waiter == Waiter::sender) {
        ASSERT_TRUE(rx.try_recv().has_value());
      } else {
        ASSERT_TRUE(tx.try_send(7));
      }
      woke = mark.woke();
    });
    test::settle(ctx);
    ASSERT_TRUE(woke.has_value());
    EXPECT_EQ(*woke, c.woke);
    if (c.waiter == Waiter::recv || c.waiter == Waiter::select) {
      EXPECT_EQ(got, 7) << "the woken receiver ran";
    } else if (c.waiter == Waiter::sender) {
      EXPECT_TRUE(sent) << "the woken sender ran";
    }
  }
}

TEST(WakeMarkTest, AMarkAskedOnAnotherThreadSaysYes) {
  // A task that suspended may resume elsewhere: what it woke before may
  // still wait, so the mark errs towards a step aside.
  std::optional<WakeMark> mark;
  mark.emplace();
  EXPECT_FALSE(mark->woke());
  bool asked = false;
  std::thread other([&] { asked = mark->woke(); });
  other.join();
  EXPECT_TRUE(asked);
}

}  // namespace
}  // namespace jov::rt
