// The event hub: numbering, the replay ring (by count and by bytes), resume
// and resync, catching up after falling behind, batches, shared renderings,
// deadlines, many streams on many threads, and the close at shutdown.
#include "server/hub/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "rt/runtime.h"
#include "rt/task.h"
#include "server/config/command_line.h"

namespace jov::server::hub {
namespace {

namespace asio = boost::asio;

// Waits for one frame and drops it (a coroutine of its own: a lambda's
// captures would not outlive the expression that starts it).
asio::awaitable<void> wait_one(Subscription& sub) { (void)co_await sub.next_frame(); }

asio::awaitable<void> wait_into(Subscription& sub, std::optional<std::optional<HubFrame>>& out) {
  out = co_await sub.next_frame();
}

core::CoreEvent error_event(std::string text) { return core::core_event::Error{std::nullopt, std::move(text)}; }

// Renders an event as its number padded to `width` bytes.
Render padded(std::size_t width) {
  return [width](const HubEvent&, std::uint64_t seq) {
    std::string text = std::to_string(seq);
    text.resize(std::max(width, text.size()), '.');
    return text;
  };
}

std::shared_ptr<Hub> make_hub(std::uint64_t replay, std::uint64_t broadcast, std::uint64_t first,
                              std::uint64_t bytes = 64 << 20, std::size_t width = 10) {
  auto hub = Hub::with_start_seq(HubConfig{replay, broadcast, bytes}, first, padded(width));
  EXPECT_TRUE(hub) << hub.error();
  return *hub;
}

// What a frame is, in a form tests compare: a number, or a resync.
using Seen = std::variant<std::uint64_t, Resync>;

Seen seen(const HubFrame& f) {
  if (const auto* p = std::get_if<SharedPublish>(&f)) return (*p)->seq();
  return std::get<Resync>(f);
}

class HubTest : public ::testing::Test {
 protected:
  // Every frame the subscription has ready now, stopping at the first wait.
  std::vector<Seen> drain(Subscription& sub) {
    std::vector<Seen> out;
    for (;;) {
      auto f = run(sub.next_frame_until(std::chrono::steady_clock::now()));
      if (!f) {
        last_end_ = f.error();
        return out;
      }
      out.push_back(seen(*f));
    }
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(ctx_, std::move(a), asio::use_future);
    ctx_.restart();
    ctx_.run();
    return fut.get();
  }

  void publish(Hub& hub, int n) {
    for (int i = 0; i < n; ++i) hub.publish(error_event("e"));
  }

  asio::io_context ctx_{1};
  Subscription::NoFrame last_end_ = Subscription::NoFrame::deadline;
};

TEST_F(HubTest, ConfigurationIsValidated) {
  struct Case {
    std::uint64_t replay, broadcast, bytes;
    std::string error;  // empty: valid
  };
  for (const Case& c : std::vector<Case>{
           {0, 1, 1, "replay_capacity must be > 0"},
           {1, 0, 1, "broadcast_capacity must be > 0"},
           {1, 1, 0, "replay_bytes must be > 0"},
           {100, 1024, 1,
            "broadcast_capacity (1024) must be <= replay_capacity (100) so a lagged receiver can recover from the "
            "replay ring"},
           {1024, 1024, 1, ""},
       }) {
    auto hub = Hub::with_start_seq(HubConfig{c.replay, c.broadcast, c.bytes}, 1, padded(1));
    if (c.error.empty()) {
      EXPECT_TRUE(hub);
    } else {
      ASSERT_FALSE(hub);
      EXPECT_EQ(hub.error(), c.error);
    }
  }

}

TEST_F(HubTest, NumbersEventsFromTheFirstNumber) {
  auto hub = make_hub(8, 8, 0);
  EXPECT_EQ(hub->current_seq(), 0u) << "a first number of 0 counts as 1";
  EXPECT_EQ(hub->publish(error_event("a")), 1u);
  EXPECT_EQ(hub->publish_cross_bot(core::cross_bot_event::ThreadDeleted{core::ThreadId("t")}), 2u);
  EXPECT_EQ(hub->current_seq(), 2u);

  auto later = make_hub(8, 8, 4294967297);
  EXPECT_EQ(later->current_seq(), 4294967296u);
}

TEST_F(HubTest, SubscribingReplaysOrResyncs) {
  // Ring of 3 after events 1 to 5 holds 3, 4, 5; the next number is 6.
  auto hub = make_hub(3, 3, 1);
  publish(*hub, 5);
  struct Case {
    std::optional<std::uint64_t> last;
    std::vector<Seen> frames;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {3u, 4u, 5u}},
      {2, {3u, 4u, 5u}},
      {4, {5u}},
      {5, {}},
      {1, {Resync{kReplayOverflow, 1, 3, 6}}},
      {6, {Resync{kClientAhead, 6, 3, 6}}},
  };
  for (const Case& c : cases) {
    Subscription sub = hub->subscribe(c.last);
    EXPECT_EQ(drain(sub), c.frames) << (c.last ? std::to_string(*c.last) : "none");
  }
}

TEST_F(HubTest, SubscribingToAnEmptyRing) {
  auto first_run = make_hub(8, 8, 1);
  struct Case {
    std::shared_ptr<Hub> hub;
    std::optional<std::uint64_t> last;
    std::vector<Seen> frames;
  };
  auto next_run = make_hub(8, 8, 4294967297);
  const std::vector<Case> cases = {
      {first_run, std::nullopt, {}},
      {first_run, 0, {}},
      {first_run, 5, {Resync{kClientAhead, 5, std::nullopt, 1}}},
      {next_run, 4294967296, {}},
      {next_run, 100, {Resync{kReplayOverflow, 100, std::nullopt, 4294967297}}},
  };
  for (const Case& c : cases) {
    Subscription sub = c.hub->subscribe(c.last);
    EXPECT_EQ(drain(sub), c.frames);
  }
  // A new client of an empty ring follows what comes next.
  Subscription sub = next_run->subscribe(std::nullopt);
  publish(*next_run, 2);
  EXPECT_EQ(drain(sub), (std::vector<Seen>{4294967297u, 4294967298u}));
}

TEST_F(HubTest, TheRingIsBoundedByBytesAsWellAsByCount) {
  // Renderings of 100 bytes; 350 bytes hold 3 of them.
  struct Case {
    std::uint64_t count, bytes;
    std::size_t width;
    Hub::RingUse use;        // after events 1 to 5
    std::vector<Seen> late;  // what a client that last saw 1 gets
  };
  const std::vector<Case> cases = {
      {16, 350, 100, {3, 300}, {Resync{kReplayOverflow, 1, 3, 6}}},
      {2, 350, 100, {2, 200}, {Resync{kReplayOverflow, 1, 4, 6}}},
      {16, 1000, 100, {5, 500}, {2u, 3u, 4u, 5u}},
      // An event larger than the whole bound is still kept, alone.
      {16, 50, 100, {1, 100}, {Resync{kReplayOverflow, 1, 5, 6}}},
  };
  for (const Case& c : cases) {
    auto hub = make_hub(c.count, std::min<std::uint64_t>(c.count, 2), 1, c.bytes, c.width);
    publish(*hub, 5);
    const Hub::RingUse use = hub->ring_use();
    EXPECT_EQ(use.events, c.use.events) << c.count << "/" << c.bytes;
    EXPECT_EQ(use.bytes, c.use.bytes) << c.count << "/" << c.bytes;
    Subscription sub = hub->subscribe(1);
    EXPECT_EQ(drain(sub), c.late) << c.count << "/" << c.bytes;
  }
}

TEST_F(HubTest, ABatchTakesWhatIsReadyWithinItsLimits) {
  auto hub = make_hub(64, 8, 1, 1 << 20, 100);
  publish(*hub, 10);
  Subscription sub = hub->subscribe(std::nullopt);
  auto take = [&](std::size_t frames, std::size_t bytes) {
    std::vector<HubFrame> out;
    auto r = run(sub.next_batch_until(out, std::chrono::steady_clock::now(), frames, bytes));
    std::vector<Seen> got;
    if (r) {
      for (const HubFrame& f : out) got.push_back(seen(f));
    }
    return got;
  };
  EXPECT_EQ(take(3, 1 << 20), (std::vector<Seen>{1u, 2u, 3u})) << "at most 3 frames";
  EXPECT_EQ(take(64, 250), (std::vector<Seen>{4u, 5u})) << "at most 250 bytes";
  EXPECT_EQ(take(64, 1), (std::vector<Seen>{6u})) << "the first frame goes whatever its size";
  EXPECT_EQ(take(64, 1 << 20), (std::vector<Seen>{7u, 8u, 9u, 10u}));
  EXPECT_TRUE(take(64, 1 << 20).empty()) << "nothing left: the deadline";
}

TEST_F(HubTest, StreamsShareOneRenderingAndALaggingOneHoldsNothing) {
  int renders = 0;
  auto hub = Hub::with_start_seq(HubConfig{64, 8, 1 << 20}, 1, [&renders](const HubEvent&, std::uint64_t seq) {
               ++renders;
               return "event " + std::to_string(seq);
             }).value();
  Subscription fast = hub->subscribe(std::nullopt);
  Subscription slow = hub->subscribe(std::nullopt);
  publish(*hub, 3);
  std::vector<HubFrame> a, b;
  run(fast.next_batch_until(a, std::chrono::steady_clock::now(), 64, 1 << 20)).value();
  run(slow.next_batch_until(b, std::chrono::steady_clock::now(), 1, 1 << 20)).value();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(renders, 3) << "rendered once each, at publication";
  EXPECT_EQ(std::get<SharedPublish>(a[0]).get(), std::get<SharedPublish>(b[0]).get()) << "the same rendering";
  EXPECT_EQ(std::get<SharedPublish>(a[0])->wire(), "event 1");

  // The slow subscription has taken event 1 only; events 2 and 3 and those
  // published after are held by the ring alone (and by `find`'s copy).
  a.clear();
  publish(*hub, 20);
  for (std::uint64_t seq = 2; seq <= 23; ++seq) {
    EXPECT_EQ(hub->find(seq).use_count(), 2) << seq;
  }
  EXPECT_EQ(hub->find(1).use_count(), 3) << "event 1: the ring and the slow stream's batch";
  b.clear();
  EXPECT_EQ(hub->find(1).use_count(), 2);
  EXPECT_FALSE(hub->find(24)) << "not published";
}

TEST_F(HubTest, ReplayThenLiveWithoutDuplicates) {
  auto hub = make_hub(16, 4, 1);
  publish(*hub, 3);
  Subscription sub = hub->subscribe(1);
  publish(*hub, 2);
  EXPECT_EQ(drain(sub), (std::vector<Seen>{2u, 3u, 4u, 5u}));
}

TEST_F(HubTest, ALaggingStreamCatchesUpFromTheRing) {
  // Far more events than the broadcast depth, but still within the ring.
  auto hub = make_hub(100, 2, 1);
  Subscription sub = hub->subscribe(std::nullopt);
  publish(*hub, 50);
  std::vector<Seen> expected;
  for (std::uint64_t i = 1; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(drain(sub), expected);
}

TEST_F(HubTest, AStreamLeftBehindByTheRingGetsOneResyncThenLiveEvents) {
  auto hub = make_hub(4, 2, 1);
  Subscription sub = hub->subscribe(std::nullopt);
  publish(*hub, 2);
  ASSERT_EQ(drain(sub), (std::vector<Seen>{1u, 2u}));
  publish(*hub, 10);  // 3..12; the ring keeps 9..12
  EXPECT_EQ(drain(sub), (std::vector<Seen>{Resync{kReplayOverflow, 2, 9, 13}}));
  publish(*hub, 1);
  EXPECT_EQ(drain(sub), (std::vector<Seen>{13u}));
}

TEST_F(HubTest, AWaitingStreamIsWokenByAPublication) {
  auto hub = make_hub(8, 8, 1);
  Subscription sub = hub->subscribe(std::nullopt);
  std::optional<std::optional<HubFrame>> got;
  asio::co_spawn(ctx_, wait_into(sub, got), asio::detached);
  ctx_.restart();
  ctx_.poll();
  ASSERT_FALSE(got) << "nothing published yet";
  hub->publish(error_event("x"));
  ctx_.restart();
  ctx_.poll();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(seen(**got), Seen(1u));
}

TEST_F(HubTest, AnAbortedWaitLosesNothing) {
  auto hub = make_hub(8, 8, 1);
  Subscription sub = hub->subscribe(std::nullopt);
  auto task = rt::spawn(ctx_.get_executor(), wait_one(sub));
  ctx_.restart();
  ctx_.poll();
  task.abort();
  ctx_.restart();
  ctx_.poll();
  ASSERT_TRUE(task.finished());
  hub->publish(error_event("x"));
  EXPECT_EQ(drain(sub), (std::vector<Seen>{1u}));
}

// A stream's writer cancels its feed's wait when the stream's end is decided
// (its client went, say): the wait fails with an error code, as every other
// end of a stream does, and throws nothing. The subscription stays usable.
TEST_F(HubTest, ACancelledWaitFailsWithAnErrorCodeAndThrowsNothing) {
  auto hub = make_hub(8, 8, 1);
  Subscription sub = hub->subscribe(std::nullopt);
  struct Outcome {
    std::optional<std::expected<void, Subscription::NoFrame>> result;
    bool threw = false;
    std::size_t frames = 0;
  } outcome;
  asio::cancellation_signal cancel;
  asio::co_spawn(
      ctx_,
      [](Subscription& sub, Outcome& o) -> asio::awaitable<void> {
        std::vector<HubFrame> frames;
        try {
          o.result = co_await sub.next_batch_until(frames, std::chrono::steady_clock::time_point::max(), 8, 1 << 20);
        } catch (...) {
          o.threw = true;
        }
        o.frames = frames.size();
      }(sub, outcome),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  ctx_.restart();
  ctx_.poll();
  ASSERT_FALSE(outcome.result) << "parked";
  cancel.emit(asio::cancellation_type::terminal);
  ctx_.restart();
  ctx_.poll();
  EXPECT_FALSE(outcome.threw);
  ASSERT_TRUE(outcome.result);
  ASSERT_FALSE(*outcome.result);
  EXPECT_EQ(outcome.result->error(), Subscription::NoFrame::cancelled);
  EXPECT_EQ(outcome.frames, 0u);
  hub->publish(error_event("x"));
  EXPECT_EQ(drain(sub), (std::vector<Seen>{1u})) << "nothing lost";
}

TEST_F(HubTest, ClosingEndsLiveSubscriptionsAfterTheirQueuedFrames) {
  auto hub = make_hub(8, 8, 1);
  publish(*hub, 2);
  Subscription sub = hub->subscribe(std::nullopt);
  std::optional<std::optional<HubFrame>> waiting_got;
  Subscription waiting = hub->subscribe(2);
  asio::co_spawn(ctx_, wait_into(waiting, waiting_got), asio::detached);
  ctx_.restart();
  ctx_.poll();
  hub->close();
  ctx_.restart();
  ctx_.poll();
  ASSERT_TRUE(waiting_got);
  EXPECT_FALSE(*waiting_got) << "a waiting stream ends at once";
  EXPECT_EQ(drain(sub), (std::vector<Seen>{1u, 2u})) << "queued frames still go out";
  EXPECT_EQ(last_end_, Subscription::NoFrame::ended);

  Subscription later = hub->subscribe(std::nullopt);
  EXPECT_EQ(drain(later).size(), 2u);
  EXPECT_EQ(last_end_, Subscription::NoFrame::ended) << "later subscriptions end too";
  EXPECT_EQ(hub->publish(error_event("after")), 3u) << "publishing goes on";
}

// The close is remembered whether or not a stream was open then (a stream
// that opens while the daemon stops must not hold the stop): a subscription
// made after it gets what was published before the close, then ends; a wait
// without a deadline ends at once instead of parking, and events published
// after the close never reach it.
TEST_F(HubTest, ASubscriptionMadeAfterTheCloseEndsAtOnce) {
  struct Case {
    const char* name;
    bool open_at_close;                 // a subscription was alive at the close
    std::optional<std::uint64_t> last;  // the later subscription's last number
    std::vector<Seen> before_its_end;   // what it gets first
  };
  const std::vector<Case> cases = {
      {"nobody subscribed, a new client", false, std::nullopt, {1u, 2u}},
      {"nobody subscribed, a client up to date", false, 2, {}},
      {"nobody subscribed, a client one behind", false, 1, {2u}},
      {"one subscribed, a new client", true, std::nullopt, {1u, 2u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hub = make_hub(8, 8, 1);
    publish(*hub, 2);
    std::optional<Subscription> open;
    if (c.open_at_close) open.emplace(hub->subscribe(std::nullopt));
    hub->close();
    open.reset();
    Subscription later = hub->subscribe(c.last);
    EXPECT_EQ(hub->publish(error_event("after")), 3u) << "publishing goes on";
    EXPECT_EQ(drain(later), c.before_its_end);
    EXPECT_EQ(last_end_, Subscription::NoFrame::ended);
    // A wait with no deadline ends rather than parking until the next event.
    std::optional<std::optional<HubFrame>> got;
    asio::co_spawn(ctx_, wait_into(later, got), asio::detached);
    ctx_.restart();
    ctx_.poll();
    ASSERT_TRUE(got) << "the wait ended at once";
    EXPECT_FALSE(*got);
  }
}

TEST_F(HubTest, AReadyFrameWinsOverAPassedDeadline) {
  auto hub = make_hub(8, 8, 1);
  Subscription sub = hub->subscribe(std::nullopt);
  publish(*hub, 1);
  auto r = run(sub.next_frame_until(std::chrono::steady_clock::time_point::min()));
  ASSERT_TRUE(r);
  EXPECT_EQ(seen(*r), Seen(1u));
}

// Each wait keeps its own deadline: one woken early by an event leaves no
// stale deadline behind, and a later, nearer deadline is kept.
TEST_F(HubTest, EachWaitKeepsItsOwnDeadline) {
  using Clock = std::chrono::steady_clock;
  auto hub = make_hub(8, 8, 1);
  Subscription sub = hub->subscribe(std::nullopt);
  std::optional<std::expected<HubFrame, Subscription::NoFrame>> got;
  auto wait = [&](Clock::time_point deadline) -> asio::awaitable<void> {
    got = co_await sub.next_frame_until(deadline);
  };
  asio::co_spawn(ctx_, wait(Clock::now() + std::chrono::hours(1)), asio::detached);
  ctx_.restart();
  ctx_.poll();
  ASSERT_FALSE(got);
  hub->publish(error_event("x"));
  ctx_.restart();
  ctx_.poll();
  ASSERT_TRUE(got && *got) << "woken by the event, long before its deadline";

  // A nearer deadline than the one still armed: it must not wait an hour.
  const Clock::time_point t0 = Clock::now();
  auto r = run(sub.next_frame_until(t0 + std::chrono::milliseconds(20)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Subscription::NoFrame::deadline);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20)) << "not before its deadline";
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30)) << "not at the older, later one";

  // A wait after a passed deadline still waits for the next event.
  got.reset();
  asio::co_spawn(ctx_, wait(Clock::now() + std::chrono::hours(1)), asio::detached);
  ctx_.restart();
  ctx_.poll();
  EXPECT_FALSE(got) << "no stale deadline ends it";
  hub->publish(error_event("y"));
  ctx_.restart();
  ctx_.poll();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(seen(**got), Seen(2u));
}

// A lone event reaches a waiting stream at once, with the daemon's settings
// and thousands of streams open, however soon after the one before it: the
// publication alone wakes the stream, nothing waits for a spacing or a timer.
TEST_F(HubTest, ALoneEventReachesAWaitingStreamAtOnce) {
  const HubConfig config = config::Config::defaults([](std::string_view) { return std::nullopt; }).hub;
  auto hub = Hub::with_start_seq(config, 1, padded(4)).value();
  std::vector<Subscription> open;  // streams that are open but busy elsewhere
  for (int i = 0; i < 5000; ++i) open.push_back(hub->subscribe(std::nullopt));
  Subscription waiting = hub->subscribe(0);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    std::optional<std::optional<HubFrame>> got;
    asio::co_spawn(ctx_, wait_into(waiting, got), asio::detached);
    ctx_.restart();
    ctx_.poll();
    ASSERT_FALSE(got);
    hub->publish(error_event("lone"));
    ctx_.restart();
    ctx_.poll();
    ASSERT_TRUE(got && *got) << "event " << seq << " waits for something else than its publication";
    EXPECT_EQ(seen(**got), Seen(seq));
  }
}

// Takes one batch (waiting for it) and keeps what it was.
asio::awaitable<void> batch_into(Subscription& sub, std::optional<std::vector<Seen>>& out) {
  std::vector<HubFrame> frames;
  auto r = co_await sub.next_batch_until(frames, std::chrono::steady_clock::time_point::max(), 256, 1 << 20);
  std::vector<Seen> got;
  for (const HubFrame& f : frames) got.push_back(seen(f));
  if (r) out = std::move(got);
}

// With one turn: a publication wakes the stream that has waited longest; the
// others wait for the turn, which comes back when the woken stream comes back
// for more, gives it back (a slow client) or goes, and each takes everything
// published meanwhile in one batch. A busy stream is not woken; a lone event
// to streams that all wait goes out at once.
TEST_F(HubTest, WritersTakeTurnsWhenTheyFallBehind) {
  HubConfig config{64, 64, 64 << 20};
  config.writers_at_once = 1;
  auto hub = Hub::with_start_seq(config, 1, padded(4)).value();
  Subscription a = hub->subscribe(0);
  Subscription b = hub->subscribe(0);
  std::optional<Subscription> c(hub->subscribe(0));
  std::optional<std::vector<Seen>> got_a, got_b, got_c;
  auto wait = [&](Subscription& sub, std::optional<std::vector<Seen>>& got) {
    got.reset();
    asio::co_spawn(ctx_, batch_into(sub, got), asio::detached);
  };
  auto settle = [&] {
    ctx_.restart();
    ctx_.poll();
  };
  using V = std::vector<Seen>;

  wait(a, got_a);
  wait(b, got_b);
  wait(*c, got_c);
  settle();
  hub->publish(error_event("1"));
  settle();
  EXPECT_EQ(got_a, V{1u}) << "the first to wait is woken at once";
  EXPECT_FALSE(got_b || got_c) << "the others wait for the turn";

  publish(*hub, 2);  // 2 and 3, while a is still writing
  settle();
  EXPECT_FALSE(got_b || got_c);

  wait(a, got_a);  // a is back: the turn goes on, a takes what came meanwhile
  settle();
  EXPECT_EQ(got_a, (V{2u, 3u}));
  EXPECT_EQ(got_b, (V{1u, 2u, 3u})) << "one wake-up for the whole burst";
  EXPECT_FALSE(got_c);

  b.give_back_turn();  // b's client is slow: its write waits
  settle();
  EXPECT_EQ(got_c, (V{1u, 2u, 3u}));

  wait(a, got_a);
  wait(b, got_b);
  settle();
  EXPECT_FALSE(got_a || got_b) << "nothing new";
  c.reset();  // gone while holding the turn
  hub->publish(error_event("4"));
  settle();
  EXPECT_EQ(got_a, V{4u}) << "the turn of a stream that went was given back";
  EXPECT_FALSE(got_b);
  wait(a, got_a);
  settle();
  EXPECT_EQ(got_b, V{4u});
  wait(b, got_b);
  settle();
  EXPECT_FALSE(got_a || got_b);
  hub->publish(error_event("5"));
  settle();
  EXPECT_EQ(got_a, V{5u}) << "a lone event goes out at once";

  EXPECT_FALSE(got_b);
  hub->close();
  settle();
  EXPECT_EQ(got_b, V{5u}) << "the close wakes every stream, turn or not";
}

// A turn taken as a token goes with the token, not with the subscription:
// held while the writer holds it (coming back for more does not end it),
// back to the next stream the moment the token is let go of.
TEST_F(HubTest, ATurnTakenAsATokenGoesBackWithTheToken) {
  HubConfig config{64, 64, 64 << 20};
  config.writers_at_once = 1;
  auto hub = Hub::with_start_seq(config, 1, padded(4)).value();
  Subscription a = hub->subscribe(0);
  Subscription b = hub->subscribe(0);
  std::optional<std::vector<Seen>> got_a, got_b;
  auto wait = [&](Subscription& sub, std::optional<std::vector<Seen>>& got) {
    got.reset();
    asio::co_spawn(ctx_, batch_into(sub, got), asio::detached);
  };
  auto settle = [&] {
    ctx_.restart();
    ctx_.poll();
  };
  using V = std::vector<Seen>;
  wait(a, got_a);
  wait(b, got_b);
  settle();
  hub->publish(error_event("1"));
  settle();
  ASSERT_EQ(got_a, V{1u});
  rt::Turn turn = a.take_turn();
  EXPECT_TRUE(turn.held());
  EXPECT_FALSE(a.take_turn().held()) << "taken once";
  wait(a, got_a);  // a comes back for more while its writer still holds the token
  settle();
  EXPECT_FALSE(got_b) << "the token still holds the turn";
  std::optional<rt::Turn> moved(std::move(turn));
  EXPECT_FALSE(turn.held());
  moved.reset();
  settle();
  EXPECT_EQ(got_b, V{1u}) << "the turn went on with the token";
  rt::Turn b_turn = b.take_turn();
  EXPECT_TRUE(b_turn.held()) << "b's wake-up brought it the turn";
  hub->publish(error_event("2"));
  settle();
  EXPECT_FALSE(got_a) << "b's writer holds the turn";
  b_turn.release();
  settle();
  EXPECT_EQ(got_a, V{2u});
  a.give_back_turn();
  hub->close();
  settle();
}

// Streams on a thread pool, each a task of its own with a short deadline
// (heartbeat-like) and a write that takes a while, while events are
// published in bursts from several threads in turn (one at a time, as the
// hub's one publisher hops between the runtime's threads): every stream
// gets every event once, in order, then ends with the close; with every
// waiting stream woken at once, and with turns, where the streams take the
// bursts in fewer wake-ups than events. A stream treats its turn as the
// event stream's writer does: it takes it as a token while it writes, then
// mostly hands it back as it asks for more (the turn goes on in its next
// look), and sometimes lets go of it first (a write that waits for its
// client). No more streams hold a turn at once than the limit allows.
class HubThreadsTest : public ::testing::TestWithParam<std::uint64_t> {};

INSTANTIATE_TEST_SUITE_P(WritersAtOnce, HubThreadsTest, ::testing::Values(0, 1, 3));

TEST_P(HubThreadsTest, EveryStreamGetsEveryEventOnceInOrder) {
  constexpr int kStreams = 48;
  constexpr int kPublishers = 3;
  constexpr std::uint64_t kEvents = 3000;
  HubConfig config{4096, 64, 64 << 20};
  config.writers_at_once = GetParam();
  auto hub = Hub::with_start_seq(config, 1, padded(10)).value();
  rt::Runtime runtime(4, 1);
  struct Seenby {
    std::vector<std::uint64_t> seqs;
    int batches = 0;
    int deadlines = 0;
    bool ended = false;
  };
  // Deadlines passed by any stream so far, read by the publishers; turns
  // held now, and the most ever held at once.
  std::atomic<int> deadlines_seen = 0;
  std::atomic<int> holding = 0;
  std::atomic<int> most_held = 0;
  std::vector<Seenby> got(kStreams);
  std::vector<rt::Task<void>> tasks;
  auto stream = [&](Subscription sub, Seenby& into) -> asio::awaitable<void> {
    std::vector<HubFrame> frames;
    for (;;) {
      frames.clear();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      auto r = co_await sub.next_batch_until(frames, deadline, 7, 1 << 20);
      if (!r && r.error() == Subscription::NoFrame::ended) break;
      if (!r) {
        ++into.deadlines;
        deadlines_seen.fetch_add(1, std::memory_order_relaxed);
      }
      if (frames.empty()) continue;
      ++into.batches;
      for (const HubFrame& f : frames) into.seqs.push_back(std::get<SharedPublish>(f)->seq());
      rt::Turn turn = sub.take_turn();
      if (turn) {
        const int now = holding.fetch_add(1) + 1;
        int most = most_held.load();
        while (now > most && !most_held.compare_exchange_weak(most, now)) {
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));  // the write
      if (turn) holding.fetch_sub(1);
      if (into.batches % 3 == 0) {
        turn.release();  // the write waits for its client
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      } else {
        sub.hand_back_turn(std::move(turn));
      }
    }
    into.ended = true;
  };
  for (int i = 0; i < kStreams; ++i) {
    tasks.push_back(rt::spawn(runtime.executor(), stream(hub->subscribe(0), got[static_cast<std::size_t>(i)])));
  }
  {
    std::mutex one_at_a_time;
    std::uint64_t published = 0;
    std::vector<std::jthread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
      publishers.emplace_back([&] {
        for (;;) {
          std::unique_lock lock(one_at_a_time);
          if (published == kEvents) return;
          hub->publish(error_event("e"));
          if (++published % 200 == 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
          }
        }
      });
    }
  }
  // On a loaded machine the streams may lag through every pause; they pass a
  // deadline at the latest once they have caught up.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (deadlines_seen.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  hub->close();
  for (auto& t : tasks) ASSERT_TRUE(t.wait_blocking());
  std::vector<std::uint64_t> all(kEvents);
  std::iota(all.begin(), all.end(), 1);
  int deadlines = 0;
  int batches = 0;
  for (const Seenby& s : got) {
    EXPECT_TRUE(s.ended);
    EXPECT_TRUE(s.seqs == all) << "got " << s.seqs.size() << " events";
    deadlines += s.deadlines;
    batches += s.batches;
  }
  EXPECT_GT(deadlines, 0) << "the pauses let deadlines pass";
  if (GetParam() != 0) {
    EXPECT_LE(most_held.load(), static_cast<int>(GetParam())) << "turns held at once";
    // 48 streams writing three at a time at most: a burst of 200 events
    // cannot be taken one event per wake-up.
    EXPECT_LT(batches, kStreams * static_cast<int>(kEvents) / 4) << "wake-ups per stream and event";
  }
}

}  // namespace
}  // namespace jov::server::hub
