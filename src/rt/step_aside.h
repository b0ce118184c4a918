// step_aside: let what this task has woken run before the task goes on.
//
// A channel send, a hub publication and the like wake their waiter as a
// continuation of the waking thread (detail/wait_list.h): it runs there once
// the waking task parks. A task that then keeps taking input that is ready
// at once (a backlog of deltas, a burst of events) never parks, and the
// task it woke waits for the whole backlog. Such a task calls
//
//   co_await rt::step_aside();
//
// between two inputs when the next is already there and it has woken
// someone since it last parked: its own resumption is queued behind the
// waiters it woke, on the same thread, so no other thread is woken for it.
// Any task; nothing is held across it. Cancellation: as any resumption
// through the executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace jov::rt {

inline boost::asio::awaitable<void> step_aside() { co_await boost::asio::defer(boost::asio::use_awaitable); }

}  // namespace jov::rt
