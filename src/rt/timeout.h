// timeout: bound an awaitable operation by a deadline.
//
//   auto r = co_await rt::timeout(30s, connection.request(...));
//   if (!r) ... // TimedOut: the operation gave up and took nothing
//
// The rule for every timed wait in the code: a bounded wait either returns
// what its operation produced, even when the deadline passed meanwhile, or
// guarantees that the operation took nothing. No value is ever taken and
// then dropped because a deadline fired at the same moment.
//
// How timeout() keeps it: the operation runs as a child coroutine on the
// caller's executor. When the deadline passes first, the operation gets a
// terminal cancellation and timeout() waits for it to wind up. Its wake-up
// may already have been delivered when the cancellation comes (the two race
// on the executor's queue), so it may still complete: then its result is
// returned as if the deadline had not passed. Only an operation that ended
// by throwing (the cancellation, or any failure after the deadline) gives
// TimedOut. Whatever the operation borrowed from the caller is no longer
// touched once timeout() returns.
//
// What an operation must do for the rule to hold: react to cancellation
// (every wait in rt and every Asio operation does; a blocking call inside it
// delays the return), and never wait again once it has taken something it
// would lose when unwound. A single receive (Receiver::recv,
// OneshotReceiver::recv, Select::next) qualifies; a receive followed by more
// waits does not, and must hand over what it took before waiting. To wait
// for one of several sources or a deadline, prefer Select::next_until, which
// takes the value or reports the deadline in one pick and needs no
// cancellation at all.
//
// Cancelling the caller (a task abort, the HTTP server's forced close of a
// handler) forwards the cancellation the same way and waits for the
// wind-up, under the same rule: an operation that completed all the same
// (its wake-up came before the cancellation, or the two came at the same
// moment) has its result returned, so the caller learns what it took; only
// one that ended by throwing gives operation_aborted, thrown. A caller
// cancelled before it calls is cut short at once. The caller's cancellation
// mode (this_coro::throw_if_cancelled) is its own again when timeout()
// returns: a task being unwound throws at its next wait, as it would have
// without the timed wait, and a handler that reports cancellation instead
// goes on to answer by what happened.
// An exception that the operation throws before the deadline is rethrown.
//
// until(stop, op) is the same wait with an Event in place of the deadline:
// the operation is cut short once `stop` is set (at once when it is set
// already and the operation does not complete without waiting), under the
// same rule.
//
// Threads: the caller's executor must serialise its handlers (a task's strand
// from rt::spawn, or a one-thread context): the operation and the deadline
// meet in state without a lock.
#pragma once

#include "rt/notify.h"
#include "rt/time.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <variant>

namespace jov::rt {

struct TimedOut {};

namespace detail {

template <class T>
struct TimeoutState {
  explicit TimeoutState(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  boost::asio::cancellation_signal signal;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  std::exception_ptr error;
  bool done = false;
  bool stopped = false;                        // the stop event was set first
  boost::asio::cancellation_signal stop_wait;  // ends the wait for the stop event
};

template <class T>
boost::asio::awaitable<void> run_bounded(std::shared_ptr<TimeoutState<T>> st, boost::asio::awaitable<T> op) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(op));
    }
  } catch (...) {
    st->error = std::current_exception();
  }
  st->done = true;
  st->timer.cancel();  // wakes timeout_at
}

// The operation bounded by a deadline and, when given, an event.
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> bounded(TimePoint deadline, const Event* stop,
                                                           boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  // Cancellation of this coroutine is forwarded to the operation by hand;
  // the caller's own mode is put back before returning.
  // (A caller that throws when cancelled has thrown already, at its co_await
  // of this coroutine, if it was cancelled before calling.)
  const bool caller_throws = co_await asio::this_coro::throw_if_cancelled();
  const asio::cancellation_state caller_state = co_await asio::this_coro::cancellation_state;
  const bool cancelled_before = caller_state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::TimeoutState<T>>(ex);
  // The completion handler keeps `st` (and so the signal whose slot co_spawn
  // uses until it completes) alive to the very end.
  asio::co_spawn(ex, detail::run_bounded(st, std::move(op)),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));

  // co_spawn dispatches: an operation that never suspends is done already.
  bool cut_short = false;  // the deadline passed or the caller was cancelled
  bool cancelled = false;  // the caller was cancelled
  if (!st->done) {
    // A cancellation emitted before this call is not delivered again: a
    // caller cancelled already is cut short at once.
    bool aborted = cancelled_before;
    if (!aborted && stop != nullptr && stop->is_set()) {
      st->stopped = true;
    } else if (!aborted) {
      const bool watching = stop != nullptr;
      if (watching) {
        // The event's wake-up runs on this executor, as the rest does.
        stop->async_wait(asio::bind_cancellation_slot(st->stop_wait.slot(),
                                                      asio::bind_executor(ex, [st](boost::system::error_code ec) {
                                                        if (ec || st->done) return;
                                                        st->stopped = true;
                                                        st->timer.cancel();
                                                      })));
      }
      st->timer.expires_at(deadline);
      auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      aborted = ec == asio::error::operation_aborted;
      if (watching && !st->stopped) st->stop_wait.emit(asio::cancellation_type::terminal);
    }
    if (!st->done) {
      // Only run_bounded and the stop event cancel the timer; an aborted
      // wait otherwise means that this coroutine itself was cancelled.
      cut_short = true;
      cancelled = aborted && !st->stopped;
      st->signal.emit(asio::cancellation_type::terminal);
      while (!st->done) {
        st->timer.expires_at(TimePoint::max());
        co_await st->timer.async_wait(
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
      }
    }
  }
  co_await asio::this_coro::throw_if_cancelled(caller_throws);
  // The operation has ended. Whatever it produced is the caller's, deadline
  // or cancellation or not: dropping it here would lose a value it took.
  if (st->value) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, TimedOut>{};
    } else {
      co_return std::move(*st->value);
    }
  }
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  if (!cut_short) std::rethrow_exception(st->error);
  co_return std::unexpected(TimedOut{});
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout_at(TimePoint deadline, boost::asio::awaitable<T> op) {
  return detail::bounded(deadline, nullptr, std::move(op));
}

template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout(Duration d, boost::asio::awaitable<T> op) {
  return timeout_at(saturating_add(Clock::now(), d), std::move(op));
}

// The operation, cut short once `stop` is set (TimedOut: it took nothing).
template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> until(const Event& stop, boost::asio::awaitable<T> op) {
  return detail::bounded(TimePoint::max(), &stop, std::move(op));
}

}  // namespace jov::rt
