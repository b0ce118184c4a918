// Notifier and Event: wake-ups without data.
//
// Both are cheap handles to one shared state: copies wake and wait on the same
// thing, and every member may be called from any thread. Waiting follows the
// model described in rt/detail/wait_list.h (cancellable; a wake-up that races
// a cancellation is never lost for the others).
#pragma once

#include "rt/detail/wake.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

namespace jov::rt {

// Like a semaphore capped at one permit: notify_one() wakes the oldest waiter,
// or, when nobody waits, leaves a permit that the next notified() consumes at
// once. Several notifications with nobody waiting still leave one permit.
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex) : state_(std::make_shared<detail::WakeState>(ex)) {}

  void notify_one() const { state_->notify_one(); }
  // Wakes every current waiter; stores no permit.
  void notify_waiters() const { state_->notify_all(); }

  // Completes when notified. Cancellation (task abort) throws
  // boost::system::system_error(operation_aborted) at the await.
  boost::asio::awaitable<void> notified() const { return state_->async_wait(boost::asio::use_awaitable); }

 private:
  std::shared_ptr<detail::WakeState> state_;
};

// A flag that is set once and stays set: wait() completes at once afterwards.
// For "this has ended" signals (shutdown triggers, revoked streams, task ends).
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : state_(std::make_shared<detail::WakeState>(ex)) {}

  void set() const { state_->latch(); }
  bool is_set() const { return state_->latched(); }

  // Completes once set. Cancellation throws operation_aborted at the await.
  boost::asio::awaitable<void> wait() const { return state_->async_wait(boost::asio::use_awaitable); }
  // The same with any completion token (signature void(error_code)); a
  // cancelled wait completes with operation_aborted. The completion is
  // posted to the handler's associated executor: bind the waiter's own.
  template <class Token>
  auto async_wait(Token&& token) const {
    return state_->async_wait(std::forward<Token>(token));
  }

 private:
  std::shared_ptr<detail::WakeState> state_;
};

}  // namespace jov::rt
