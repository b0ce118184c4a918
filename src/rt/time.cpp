/*
 * Steady-clock arithmetic that clamps at the clock's limits, sleeps on a one-shot steady_timer,
 * and Interval, which keeps next_ as the instant the next tick falls due. tick() waits for that
 * instant on the timer and poll() only checks it; both hand the due instant to take(), which moves
 * next_ on by next_tick. arm() points the same timer at a Select wake-up and remembers the tick
 * and the wake-up it armed for.
 */
#include "rt/time.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace jov::rt {

TimePoint saturating_add(TimePoint t, Duration d) {
  using Rep = Duration::rep;
  const Rep base = t.time_since_epoch().count();
  const Rep step = d.count();
  // The bounds are compared before adding, so nothing overflows: with step > 0, max - step cannot
  // overflow.
  if (step > 0 && base > std::numeric_limits<Rep>::max() - step) return TimePoint::max();
  if (step < 0 && base < std::numeric_limits<Rep>::min() - step) return TimePoint::min();
  return t + d;
}

Duration saturating_millis(std::uint64_t ms) {
  constexpr auto max_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  // Any ms above Duration::max() in whole milliseconds clamps here, so the signed conversion below
  // cannot overflow.
  if (ms > max_ms) return Duration::max();
  return std::chrono::duration_cast<Duration>(
      std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms)));
}

TimePoint saturating_deadline(TimePoint now, std::uint64_t ms) { return saturating_add(now, saturating_millis(ms)); }

boost::asio::awaitable<void> sleep_until(TimePoint t) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Duration d) { co_await sleep_until(saturating_add(Clock::now(), d)); }

TimePoint next_tick(TimePoint scheduled, TimePoint now, Duration period, MissedTickBehavior how) {
  const TimePoint on_time = saturating_add(scheduled, period);
  if (now < on_time) return on_time;
  switch (how) {
    case MissedTickBehavior::skip: {
      // The first grid point strictly after now.
      const Duration late = now - scheduled;
      // With scheduled 100, period 10 and now 127, late is 27 and 27 % 10 = 7, so the next tick is
      // 130; a now of 130 gives 140.
      return saturating_add(now, period - late % period);
    }
    case MissedTickBehavior::delay:
      break;
  }
  return saturating_add(now, period);
}

Interval::Interval(const boost::asio::any_io_executor& ex, Duration period, MissedTickBehavior how)
    : Interval(ex, Clock::now(), period, how) {}

Interval::Interval(const boost::asio::any_io_executor& ex, TimePoint first, Duration period, MissedTickBehavior how)
    : timer_(ex), period_(period > Duration::zero() ? period : Duration(1)), how_(how), next_(first) {}

boost::asio::awaitable<TimePoint> Interval::tick() {
  const TimePoint due = next_;
  if (Clock::now() < due) {
    armed_ = false;  // the timer is this wait's now
    timer_.expires_at(due);
    co_await timer_.async_wait(boost::asio::use_awaitable);
  }
  co_return take(due);
}

std::optional<TimePoint> Interval::poll() {
  if (Clock::now() < next_) return std::nullopt;
  return take(next_);
}

void Interval::reset() { next_ = saturating_add(Clock::now(), period_); }

TimePoint Interval::take(TimePoint due) {
  next_ = next_tick(due, Clock::now(), period_, how_);
  return due;
}

void Interval::arm(const std::shared_ptr<detail::WakeState>& wake) {
  if (armed_ && armed_for_ == next_ && armed_wake_ == wake.get()) return;
  armed_ = true;
  armed_for_ = next_;
  armed_wake_ = wake.get();
  // Cancels a wait armed for another tick or wake-up (it ends unnotified).
  timer_.expires_at(next_);
  timer_.async_wait([wake](const boost::system::error_code& ec) {
    // A wait ended by a later expires_at, or by tick(), completes with an error and notifies no
    // one.
    if (!ec) wake->notify_one();
  });
}

void Interval::disarm() {}

}  // namespace jov::rt
