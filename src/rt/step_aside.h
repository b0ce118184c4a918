// step_aside: let what this task has woken run before the task goes on.
//
// A channel send, a hub publication and the like wake their waiter as a
// continuation of the waking thread (detail/wait_list.h): it runs there once
// the waking task parks. A task that then keeps taking input that is ready
// at once (a backlog of deltas, a burst of events) never parks, and the
// task it woke waits for the whole backlog. Such a task calls
//
//   const rt::WakeMark mark;
//   ... send, publish ...
//   if (mark.woke() && next_input_is_ready) co_await rt::step_aside();
//
// between two inputs: its own resumption is queued behind the waiters it
// woke, on the same thread, so no other thread is woken for it. Stepping
// aside costs a trip through the scheduler's shared queue, where an idle
// thread may be woken to take whichever of the two comes second; a task
// that woke nobody (its waiter was busy, or there was none) therefore goes
// on without it. Any task; nothing is held across it. Cancellation: as any
// resumption through the executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>

#include "rt/detail/wait_list.h"

namespace jov::rt {

inline boost::asio::awaitable<void> step_aside() { co_await boost::asio::defer(boost::asio::use_awaitable); }

// Whether the task that made it has since woken a waiter that now waits
// behind it on its thread (a completion posted as this thread's
// continuation). Made and asked by one task; a plain value, not shared.
// Asked with no suspension since it was made, the answer is exact. Across
// a suspension it is a guess, for a step aside that costs little when it
// was not needed: on another thread it says yes (what the task woke before
// may still be queued), on the same thread it counts whatever was posted
// there meanwhile, by any task.
class WakeMark {
 public:
  WakeMark() noexcept : thread_(&detail::continuations_posted), at_(detail::continuations_posted) {}

  bool woke() const noexcept {
    return thread_ != &detail::continuations_posted || detail::continuations_posted != at_;
  }

 private:
  const std::uint64_t* thread_;  // the count of the thread it was made on
  std::uint64_t at_;
};

}  // namespace jov::rt
