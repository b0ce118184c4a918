// Steady-clock time: saturating deadline arithmetic, sleeps and intervals.
//
// All deadlines use std::chrono::steady_clock. Arithmetic saturates at the
// clock's limits instead of overflowing, because durations come from the
// environment as milliseconds up to 2^64-1.
//
// Interval is owned by one task: its members must not be called from two
// threads at once. Free functions are thread-safe. Waits are cancellable
// (task abort throws operation_aborted at the await).
#pragma once

#include "rt/detail/wake.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace jov::rt {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// t + d, clamped to [TimePoint::min(), TimePoint::max()].
TimePoint saturating_add(TimePoint t, Duration d);

// `ms` milliseconds as a Duration, clamped to Duration::max().
Duration saturating_millis(std::uint64_t ms);

// now + ms milliseconds, TimePoint::max() when that is past the clock's range.
TimePoint saturating_deadline(TimePoint now, std::uint64_t ms);

boost::asio::awaitable<void> sleep_for(Duration d);
boost::asio::awaitable<void> sleep_until(TimePoint t);

// What an interval does after a tick came late by a period or more.
enum class MissedTickBehavior {
  skip,   // next tick at the next multiple of the period on the original grid
  delay,  // next tick one period after the late one was taken
};

// When the tick after one due at `scheduled` and taken at `now` falls due.
// On time (now before scheduled + period) the grid is kept: scheduled + period.
// `period` must be positive.
TimePoint next_tick(TimePoint scheduled, TimePoint now, Duration period, MissedTickBehavior how);

namespace detail {
struct IntervalAccess;
}

// A ticker. The first tick is due at once (or at `first`); each tick() returns
// the instant the tick was due. Missed ticks are never bunched.
class Interval {
 public:
  Interval(const boost::asio::any_io_executor& ex, Duration period, MissedTickBehavior how = MissedTickBehavior::skip);
  Interval(const boost::asio::any_io_executor& ex, TimePoint first, Duration period,
           MissedTickBehavior how = MissedTickBehavior::skip);

  // Waits for the next tick.
  boost::asio::awaitable<TimePoint> tick();
  // Takes the next tick if it is due, without waiting.
  std::optional<TimePoint> poll();
  // Moves the next tick to one period from now.
  void reset();

  Duration period() const { return period_; }

 private:
  friend struct detail::IntervalAccess;
  TimePoint take(TimePoint due);
  // Select support: notify `wake` when the next tick falls due. The timer
  // stays armed when the pick ends (`disarm` changes nothing), and a pick
  // that finds it armed for the same tick and the same wake-up leaves it as
  // it is: an owner woken by something else before each tick arms it once
  // per tick rather than arming and cancelling it on every pick (each cancel
  // posts a completion). A tick that falls due with no pick parked leaves
  // the wake-up a permit, which costs the next pick one more poll.
  void arm(const std::shared_ptr<detail::WakeState>& wake);
  void disarm();

  boost::asio::steady_timer timer_;
  Duration period_;
  MissedTickBehavior how_;
  TimePoint next_;
  // What the timer is armed for (Select's wake-up): the tick, and the
  // wake-up it notifies (kept alive by the waiting handler while armed).
  // A timer that fired was armed for a tick now due, which the owner's next
  // poll takes (moving next_), so it is never mistaken for one still armed.
  bool armed_ = false;
  TimePoint armed_for_{};
  const detail::WakeState* armed_wake_ = nullptr;
};

}  // namespace jov::rt
