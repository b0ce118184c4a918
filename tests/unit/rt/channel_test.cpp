// Channels, one-shot and watch channels, Notifier and Event.
//
// Step-by-step tests run their tasks on a one-thread io_context driven by
// settle(), so "still waiting" is an observable state rather than a timing
// guess. Stress tests run on a multi-threaded Runtime.
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/watch.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using test::run_on;
using test::settle;

// ---------------------------------------------------------------------------
// Closing, for both kinds of channel.

struct BoundedKind {
  static auto make(const asio::any_io_executor& ex) { return channel<int>(ex, 8); }
  static bool put(Sender<int>& tx, int v) { return tx.try_send(v).has_value(); }
};
struct UnboundedKind {
  static auto make(const asio::any_io_executor& ex) { return unbounded_channel<int>(ex); }
  static bool put(UnboundedSender<int>& tx, int v) { return tx.send(v).has_value(); }
};

template <class Kind>
class ChannelCloseTest : public ::testing::Test {
 protected:
  Runtime rt_{2};
};
using ChannelKinds = ::testing::Types<BoundedKind, UnboundedKind>;
TYPED_TEST_SUITE(ChannelCloseTest, ChannelKinds);

TYPED_TEST(ChannelCloseTest, ReceiverDrainsEveryValueBeforeItSeesTheClose) {
  auto [tx, rx] = TypeParam::make(this->rt_.executor());
  std::optional copy = tx;
  for (int v : {1, 2, 3}) ASSERT_TRUE(TypeParam::put(tx, v));
  { auto gone = std::move(tx); }
  ASSERT_TRUE(TypeParam::put(*copy, 4));

  for (int want : {1, 2, 3, 4}) EXPECT_EQ(rx.try_recv(), want);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvStatus::empty)) << "a sender copy is still alive";
  ASSERT_TRUE(TypeParam::put(*copy, 5));
  copy.reset();

  auto drained = run_on(this->rt_, [](Receiver<int>& rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }(rx));
  ASSERT_TRUE(drained) << drained.error();
  EXPECT_EQ(*drained, std::vector<int>{5});
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvStatus::closed));
}

TYPED_TEST(ChannelCloseTest, ParkedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = TypeParam::make(this->rt_.executor());
  auto waiting = spawn(this->rt_.executor(), [](Receiver<int> rx) -> asio::awaitable<bool> {
    co_return !(co_await rx.recv());
  }(std::move(rx)));
  { auto gone = std::move(tx); }
  auto saw_close = waiting.wait_blocking();
  ASSERT_TRUE(saw_close) << saw_close.error().message();
  EXPECT_TRUE(*saw_close);
}

TYPED_TEST(ChannelCloseTest, SendersGetTheirValueBackOnceTheReceiverIsGone) {
  auto [tx, rx] = TypeParam::make(this->rt_.executor());
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(TypeParam::put(tx, 1));
}

// ---------------------------------------------------------------------------
// Bounded channels, step by step.

class BoundedChannelTest : public ::testing::Test {
 protected:
  asio::io_context ctx_{1};
  asio::any_io_executor ex_ = ctx_.get_executor();
};

TEST_F(BoundedChannelTest, TrySendHandsTheValueBackWhenFullOrClosed) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(ex_, 1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));

  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().status, SendStatus::full);
  ASSERT_NE(full.error().value, nullptr);
  EXPECT_EQ(*full.error().value, 2);

  { auto gone = std::move(rx); }
  auto closed = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().status, SendStatus::closed);
  ASSERT_NE(closed.error().value, nullptr);
  EXPECT_EQ(*closed.error().value, 3);
}

TEST_F(BoundedChannelTest, SendWaitsForRoom) {
  auto [tx, rx] = channel<int>(ex_, 1);
  int accepted = 0;
  spawn(ex_, [](Sender<int> tx, int& accepted) -> asio::awaitable<void> {
    for (int v : {1, 2, 3}) {
      if (co_await tx.send(v)) ++accepted;
    }
  }(std::move(tx), accepted));

  settle(ctx_);
  EXPECT_EQ(accepted, 1);
  for (int want : {1, 2}) {
    EXPECT_EQ(rx.try_recv(), want);
    settle(ctx_);
    EXPECT_EQ(accepted, want + 1);
  }
}

TEST_F(BoundedChannelTest, WaitingSenderSeesTheCloseAndKeepsItsValue) {
  auto [tx, rx] = channel<int>(ex_, 1);
  ASSERT_TRUE(tx.try_send(1));
  auto sending = spawn(
      ex_, [](Sender<int> tx) -> asio::awaitable<SendResult<int>> { co_return co_await tx.send(2); }(std::move(tx)));
  settle(ctx_);
  ASSERT_FALSE(sending.finished());

  { auto gone = std::move(rx); }
  settle(ctx_);
  ASSERT_TRUE(sending.finished());
  auto outcome = sending.wait_blocking();
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().status, SendStatus::closed);
  EXPECT_EQ(outcome->error().value, 2);
}

// A receiver that closes its end refuses what comes after, at once and for a
// sender waiting for room, and still takes what was buffered before.
TEST_F(BoundedChannelTest, AClosedReceiverTakesWhatWasBufferedAndRefusesTheRest) {
  auto [tx, rx] = channel<int>(ex_, 2);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  auto sending = spawn(
      ex_, [](Sender<int> tx) -> asio::awaitable<SendResult<int>> { co_return co_await tx.send(3); }(tx));
  settle(ctx_);
  ASSERT_FALSE(sending.finished());

  rx.close();
  settle(ctx_);
  ASSERT_TRUE(sending.finished());
  auto waited = sending.wait_blocking();
  ASSERT_TRUE(waited);
  ASSERT_FALSE(*waited);
  EXPECT_EQ(waited->error().status, SendStatus::closed);
  EXPECT_EQ(waited->error().value, 3);
  auto late = tx.try_send(4);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().status, SendStatus::closed);
  EXPECT_TRUE(tx.is_closed());

  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(RecvStatus::closed));
  auto received = spawn(ex_, [](Receiver<int>& rx) -> asio::awaitable<bool> { co_return !(co_await rx.recv()); }(rx));
  settle(ctx_);
  ASSERT_TRUE(received.finished());
  EXPECT_TRUE(*received.wait_blocking());
}

TEST_F(BoundedChannelTest, EveryWaitingSenderGetsInAsRoomFrees) {
  // The receiver frees one or two places between steps; either way no
  // sender may be left waiting while there is room.
  for (int per_step : {1, 2}) {
    auto [tx, rx] = channel<int>(ex_, 2);
    ASSERT_TRUE(tx.try_send(0) && tx.try_send(1));
    for (int v : {2, 3, 4, 5}) {
      spawn(ex_, [](Sender<int> tx, int v) -> asio::awaitable<void> { co_await tx.send(v); }(tx, v));
    }
    { auto gone = std::move(tx); }
    settle(ctx_);

    std::vector<int> got;
    bool closed = false;
    while (!closed) {
      for (int i = 0; i < per_step && !closed; ++i) {
        auto v = rx.try_recv();
        if (v) {
          got.push_back(*v);
        } else {
          ASSERT_EQ(v.error(), RecvStatus::closed) << "a sender waits although there is room";
          closed = true;
        }
      }
      settle(ctx_);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5})) << per_step << " per step";
  }
}

// send_all: a batch larger than the room goes in as room frees, in order;
// a receiver that goes away leaves the sender holding exactly what did not
// get in.
TEST_F(BoundedChannelTest, SendAllPutsABatchInAsRoomFreesAndKeepsWhatDidNotGetIn) {
  struct Case {
    std::size_t capacity;
    int preloaded;  // values in the channel before the batch
    int take;       // values the receiver takes before it goes away (-1: takes all)
    std::vector<int> received;
    std::vector<int> left;  // in the batch when send_all ends
    bool delivered;
  };
  const Case cases[] = {
      {8, 0, -1, {1, 2, 3, 4, 5}, {}, true},     // fits at once
      {2, 0, -1, {1, 2, 3, 4, 5}, {}, true},     // waits for room twice
      {2, 1, -1, {0, 1, 2, 3, 4, 5}, {}, true},  // room for one at first
      {2, 0, 3, {1, 2, 3}, {}, true},    // every place freed took the batch's next (4 and 5 went with the receiver)
      {1, 0, 1, {1}, {3, 4, 5}, false},  // receiver leaves mid-batch (2 was in, and went with it)
      {2, 2, 0, {}, {1, 2, 3, 4, 5}, false},  // nothing got in
  };
  for (const Case& c : cases) {
    auto [tx, rx] = channel<int>(ex_, c.capacity);
    for (int v = 0; v < c.preloaded; ++v) ASSERT_TRUE(tx.try_send(v));
    auto batch = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4, 5});
    auto sending = spawn(ex_, [](Sender<int> tx, std::shared_ptr<std::vector<int>> batch) -> asio::awaitable<bool> {
      co_return (co_await tx.send_all(*batch)).has_value();
    }(std::move(tx), batch));
    settle(ctx_);
    std::vector<int> received;
    for (int round = 0; round < 100; ++round) {
      if (c.take >= 0 && static_cast<int>(received.size()) == c.take) break;
      auto v = rx.try_recv();
      if (v) {
        received.push_back(*v);
        continue;
      }
      if (v.error() == RecvStatus::closed) break;
      settle(ctx_);
    }
    if (c.take >= 0) {
      auto gone = std::move(rx);
    }
    settle(ctx_);
    ASSERT_TRUE(sending.finished()) << "capacity " << c.capacity;
    auto outcome = sending.wait_blocking();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.delivered) << "capacity " << c.capacity << ", take " << c.take;
    EXPECT_EQ(received, c.received) << "capacity " << c.capacity << ", take " << c.take;
    EXPECT_EQ(*batch, c.left) << "capacity " << c.capacity << ", take " << c.take;
  }
}

// Waiting senders are one first-in, first-out line: the place a take frees
// goes to the oldest waiter's value before anyone else can offer, so a
// sender that comes later (a try_send, a send, a batch) never gets in ahead
// of those already waiting, however often it tries.
TEST_F(BoundedChannelTest, WaitingSendersGetInBeforeAnyLaterSender) {
  auto send = [](Sender<int> tx, int v) -> asio::awaitable<void> { co_await tx.send(v); };
  auto send_all = [](Sender<int> tx, std::vector<int> values) -> asio::awaitable<void> {
    co_await tx.send_all(values);
  };
  auto [tx, rx] = channel<int>(ex_, 2);
  ASSERT_TRUE(tx.try_send(0) && tx.try_send(1));
  spawn(ex_, send(tx, 2));
  spawn(ex_, send_all(tx, {3, 4}));
  spawn(ex_, send(tx, 5));
  settle(ctx_);

  std::vector<int> got;
  for (int step = 0; step < 5; ++step) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << "step " << step;
    got.push_back(*v);
    // Right after the take, before any waiter has run: a newcomer is refused.
    auto late = tx.try_send(100 + step);
    ASSERT_FALSE(late) << "a later sender got in ahead of the waiting ones at step " << step;
    EXPECT_EQ(late.error().status, SendStatus::full);
    spawn(ex_, send(tx, 200 + step));  // and one that waits joins the end of the line
    settle(ctx_);
  }
  while (auto v = rx.try_recv()) {
    got.push_back(*v);
    settle(ctx_);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 200, 201, 202, 203, 204}));
}

TEST_F(BoundedChannelTest, AbortedSenderPassesTheWakeUpOn) {
  auto [tx, rx] = channel<int>(ex_, 1);
  ASSERT_TRUE(tx.try_send(0));
  auto send = [](Sender<int> tx, int v) -> asio::awaitable<void> { co_await tx.send(v); };
  auto first = spawn(ex_, send(tx, 1));
  auto second = spawn(ex_, send(tx, 2));
  settle(ctx_);

  first.abort();
  settle(ctx_);
  EXPECT_EQ(rx.try_recv(), 0);
  settle(ctx_);
  EXPECT_TRUE(second.finished());
  EXPECT_EQ(rx.try_recv(), 2);
  ASSERT_TRUE(first.finished());
  EXPECT_EQ(first.wait_blocking().error().code, TaskErrc::aborted);
}

TEST_F(BoundedChannelTest, AbortedReceiverLeavesTheValueInTheChannel) {
  auto [tx, rx] = channel<int>(ex_, 4);
  auto reading =
      spawn(ex_, [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); }(rx));
  settle(ctx_);

  // Wake-up and abort arrive together: the value ends up either returned by
  // the task or still in the channel, never nowhere.
  ASSERT_TRUE(tx.try_send(7));
  reading.abort();
  settle(ctx_);
  ASSERT_TRUE(reading.finished());
  auto outcome = reading.wait_blocking();
  const bool task_got_it = outcome && *outcome == 7;
  const bool still_queued = rx.try_recv() == 7;
  EXPECT_NE(task_got_it, still_queued);
}

// ---------------------------------------------------------------------------
// Many threads.

TEST(ChannelStressTest, ManyProducersOneConsumerAcrossThreads) {
  Runtime rt(4);
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  auto [tx, rx] = channel<std::pair<int, int>>(rt.executor(), 16);
  for (int p = 0; p < producers; ++p) {
    spawn(rt.executor(), [](Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
      for (int i = 0; i < per_producer; ++i) co_await tx.send({p, i});
    }(tx, p));
  }
  { auto gone = std::move(tx); }

  auto next_expected = run_on(rt, [](Receiver<std::pair<int, int>> rx) -> asio::awaitable<std::map<int, int>> {
    std::map<int, int> next;  // producer -> next index it must deliver
    while (auto v = co_await rx.recv()) {
      auto [p, i] = *v;
      EXPECT_EQ(i, next[p]) << "producer " << p << " out of order";
      next[p] = i + 1;
    }
    co_return next;
  }(std::move(rx)));
  ASSERT_TRUE(next_expected) << next_expected.error();
  for (int p = 0; p < producers; ++p) EXPECT_EQ((*next_expected)[p], per_producer);
}

// ---------------------------------------------------------------------------
// One-shot.

TEST(OneshotTest, DeliversTheValue) {
  Runtime rt(1);
  auto [tx, rx] = oneshot<std::string>(rt.executor());
  ASSERT_TRUE(std::move(tx).send("done"));
  auto got =
      run_on(rt, [](OneshotReceiver<std::string> rx) -> asio::awaitable<std::expected<std::string, OneshotError>> {
        co_return co_await rx.recv();
      }(std::move(rx)));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "done");
}

TEST(OneshotTest, ReceiverLearnsThatTheSenderWentAway) {
  Runtime rt(1);
  auto [tx, rx] = oneshot<int>(rt.executor());
  auto waiting = spawn(rt.executor(), [](OneshotReceiver<int> rx) -> asio::awaitable<std::expected<int, OneshotError>> {
    co_return co_await rx.recv();
  }(std::move(rx)));
  { auto gone = std::move(tx); }
  auto got = waiting.wait_blocking();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::unexpected(OneshotError::sender_dropped));
}

TEST(OneshotTest, SendHandsTheValueBackWhenTheReceiverIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<int>(ctx.get_executor());
  { auto gone = std::move(rx); }
  EXPECT_EQ(std::move(tx).send(5), std::unexpected(5));
}

// ---------------------------------------------------------------------------
// Watch.

TEST(WatchTest, ReceiversSeeTheNewestValueThenTheSenderLeaving) {
  asio::io_context ctx(1);
  auto [tx, rx] = watch<int>(ctx.get_executor(), 0);
  std::vector<int> seen;
  spawn(ctx.get_executor(), [](WatchReceiver<int> rx, std::vector<int>& seen) -> asio::awaitable<void> {
    while (co_await rx.changed()) seen.push_back(rx.borrow());
    seen.push_back(-1);
  }(rx, seen));
  settle(ctx);
  EXPECT_TRUE(seen.empty());

  tx.send(1);
  tx.send(2);
  settle(ctx);
  EXPECT_EQ(seen, std::vector<int>{2});
  tx.send(3);
  settle(ctx);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  { auto gone = std::move(tx); }
  settle(ctx);
  EXPECT_EQ(seen, (std::vector<int>{2, 3, -1}));
  EXPECT_EQ(rx.borrow(), 3);
}

// ---------------------------------------------------------------------------
// Notifier and Event.

TEST(NotifierTest, KeepsOnePermitWhenNobodyWaits) {
  asio::io_context ctx(1);
  Notifier n(ctx.get_executor());
  n.notify_one();
  n.notify_one();
  int passed = 0;
  spawn(ctx.get_executor(), [](Notifier n, int& passed) -> asio::awaitable<void> {
    for (;;) {
      co_await n.notified();
      ++passed;
    }
  }(n, passed));
  settle(ctx);
  EXPECT_EQ(passed, 1) << "two notifications with nobody waiting leave exactly one permit";
  n.notify_one();
  settle(ctx);
  EXPECT_EQ(passed, 2) << "a parked waiter is woken";
}

TEST(EventTest, SetReleasesEveryWaiterNowAndLater) {
  asio::io_context ctx(1);
  Event e(ctx.get_executor());
  int released = 0;
  auto waiter = [](Event e, int& released) -> asio::awaitable<void> {
    co_await e.wait();
    ++released;
  };
  spawn(ctx.get_executor(), waiter(e, released));
  spawn(ctx.get_executor(), waiter(e, released));
  settle(ctx);
  EXPECT_EQ(released, 0);
  e.set();
  spawn(ctx.get_executor(), waiter(e, released));
  settle(ctx);
  EXPECT_EQ(released, 3);
}

}  // namespace
}  // namespace jov::rt
