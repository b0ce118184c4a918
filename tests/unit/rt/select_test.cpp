// Select over receivers and intervals.
#include "rt/select.h"
#include "rt_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;
using test::settle;

// Each test gets its own one-thread io_context that runs only when a test calls settle, so every
// check happens between settles, with all tasks parked.
class SelectTest : public ::testing::Test {
 protected:
  asio::io_context ctx_{1};
  asio::any_io_executor ex_ = ctx_.get_executor();
};

TEST_F(SelectTest, ReportsTheSourceAndItsValueOrItsClose) {
  // Channels of two types make each pick a variant whose index names the source in the order given
  // to Select: 0 for num_rx, 1 for text_rx.
  auto [num_tx, num_rx] = channel<int>(ex_, 4);
  auto [text_tx, text_rx] = channel<std::string>(ex_, 4);
  Select sel(num_rx, text_rx);
  using Picked = decltype(sel)::Picked;
  std::vector<Picked> picks;
  spawn(ex_, [](decltype(sel)& sel, std::vector<Picked>& picks) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) picks.push_back(co_await sel.next());
  }(sel, picks));

  // Both channels are empty, so the task parks inside next() and records nothing.
  settle(ctx_);
  EXPECT_TRUE(picks.empty()) << "nothing to take yet";
  ASSERT_TRUE(text_tx.try_send("x"));
  settle(ctx_);
  ASSERT_EQ(picks.size(), 1u);
  ASSERT_EQ(picks[0].index(), 1u);
  EXPECT_EQ(std::get<1>(picks[0]), "x");

  { auto gone = std::move(num_tx); }
  settle(ctx_);
  ASSERT_EQ(picks.size(), 2u);
  ASSERT_EQ(picks[1].index(), 0u);
  EXPECT_EQ(std::get<0>(picks[1]), std::nullopt) << "closed";
}

// try_next takes what is ready, says nullopt otherwise, and never leaves
// anything armed that a later next() would miss.
TEST_F(SelectTest, TryNextTakesOnlyWhatIsReady) {
  auto [num_tx, num_rx] = channel<int>(ex_, 4);
  auto [text_tx, text_rx] = channel<std::string>(ex_, 4);
  Select sel(num_rx, text_rx);
  // With no source holding a value or closed, try_next returns an empty optional rather than
  // waiting.
  EXPECT_FALSE(sel.try_next()) << "nothing ready";

  ASSERT_TRUE(num_tx.try_send(7));
  auto first = sel.try_next();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->index(), 0u);
  EXPECT_EQ(std::get<0>(*first), 7);
  EXPECT_FALSE(sel.try_next()) << "taken once";

  using Sel = decltype(sel);
  std::optional<Sel::Picked> later;
  // After the try_next calls, a parked next() must still be woken by a later send; a send on
  // source 1 checks that nothing was left half-armed.
  spawn(ex_, [](Sel& sel, std::optional<Sel::Picked>& later) -> asio::awaitable<void> {
    later = co_await sel.next();
  }(sel, later));
  settle(ctx_);
  EXPECT_FALSE(later);
  ASSERT_TRUE(text_tx.try_send("y"));
  settle(ctx_);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->index(), 1u);
  EXPECT_EQ(std::get<1>(*later), "y");

  { auto gone = std::move(num_tx); }
  auto closed = sel.try_next();
  ASSERT_TRUE(closed) << "a closed source is ready";
  ASSERT_EQ(closed->index(), 0u);
  EXPECT_EQ(std::get<0>(*closed), std::nullopt);
}

TEST_F(SelectTest, StartsFromARandomSource) {
  constexpr int per_source = 300;
  auto [tx0, rx0] = channel<int>(ex_, per_source);
  auto [tx1, rx1] = channel<int>(ex_, per_source);
  auto [tx2, rx2] = channel<int>(ex_, per_source);
  for (int i = 0; i < per_source; ++i) {
    ASSERT_TRUE(tx0.try_send(i) && tx1.try_send(i) && tx2.try_send(i));
  }
  // The fixed seed keeps runs repeatable; all three sources stay full, so a select that always
  // began at source 0 would give it every pick, and each count must exceed 50 (300 / 6).
  Select sel(SelectSeed{12345}, rx0, rx1, rx2);
  std::array<int, 3> first{};
  spawn(ex_, [](decltype(sel)& sel, std::array<int, 3>& first) -> asio::awaitable<void> {
    for (int i = 0; i < per_source; ++i) ++first[(co_await sel.next()).index()];
  }(sel, first));
  settle(ctx_);
  for (int n : first) EXPECT_GT(n, per_source / 6) << "every ready source should win about a third";
}

TEST_F(SelectTest, AbortedWhileParkedLosesNothing) {
  auto [tx, rx] = channel<int>(ex_, 4);
  auto [tx2, rx2] = channel<int>(ex_, 4);
  Select sel(rx, rx2);
  // The task parks in next() on two empty channels and is aborted; a value sent afterwards must
  // still be in rx2, so the aborted wait took nothing.
  auto picking = spawn(ex_, [](decltype(sel)& sel) -> asio::awaitable<void> { co_await sel.next(); }(sel));
  settle(ctx_);
  picking.abort();
  settle(ctx_);
  ASSERT_TRUE(picking.finished());

  ASSERT_TRUE(tx2.try_send(9));
  EXPECT_EQ(rx2.try_recv(), 9);
}

TEST_F(SelectTest, TakesIntervalTicks) {
  auto [tx, rx] = channel<int>(ex_, 4);
  // Starting one second in the past makes the first tick due at once, and the pick carries that
  // scheduled time point.
  const TimePoint first = Clock::now() - 1s;
  Interval hourly(ex_, first, 1h);
  Select sel(rx, hourly);
  using Picked = decltype(sel)::Picked;
  std::vector<Picked> picks;
  spawn(ex_, [](decltype(sel)& sel, std::vector<Picked>& picks) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) picks.push_back(co_await sel.next());
  }(sel, picks));

  settle(ctx_);
  ASSERT_EQ(picks.size(), 1u);
  ASSERT_EQ(picks[0].index(), 1u);
  EXPECT_EQ(std::get<1>(picks[0]), first);

  // The next tick is an hour off, so only the channel value can satisfy the second pick.
  ASSERT_TRUE(tx.try_send(4));  // the next tick is an hour away
  settle(ctx_);
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(picks[1].index(), 0u);
}

TEST(SelectStressTest, EveryValueFromFiveBusySourcesArrivesOnce) {
  // Four threads and channels of capacity 4 make senders block often, so sends and picks
  // interleave across threads.
  Runtime rt(4);
  constexpr int per_source = 1000;
  std::vector<Sender<int>> txs;
  std::vector<Receiver<int>> rxs;
  for (int s = 0; s < 5; ++s) {
    auto [tx, rx] = channel<int>(rt.executor(), 4);
    txs.push_back(std::move(tx));
    rxs.push_back(std::move(rx));
  }
  for (auto& tx : txs) {
    spawn(rt.executor(), [](Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 0; i < per_source; ++i) co_await tx.send(i);
    }(std::move(tx)));
  }

  auto counts = run_on(rt, [](std::vector<Receiver<int>>& rxs) -> asio::awaitable<std::vector<int>> {
    Select sel(rxs[0], rxs[1], rxs[2], rxs[3], rxs[4]);
    std::vector<int> next(5, 0);
    std::vector<bool> closed(5, false);
    int open = 5;
    while (open > 0) {
      auto picked = co_await sel.next();
      const std::size_t s = picked.index();
      std::optional<int> v;
      std::visit([&](auto& item) { v = item; }, picked);
      // nullopt means the source closed; the flag keeps a repeated close report from counting
      // twice, and the loop ends once all five are closed.
      if (!v) {
        if (!closed[s]) --open;
        closed[s] = true;
        continue;
      }
      // Each source sends 0 to 999 in order, so each value must be one past the last from that
      // source, which catches loss, duplicates or reordering.
      EXPECT_EQ(*v, next[s]) << "source " << s;
      next[s] = *v + 1;
    }
    co_return next;
  }(rxs));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, std::vector<int>(5, per_source));
}

}  // namespace
}  // namespace jov::rt
