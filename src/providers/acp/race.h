// first_of: wait for the first of several operations, ending the others.
//
//   std::vector<asio::awaitable<void>> ops;
//   ops.push_back(rt::sleep_for(limit));
//   ops.push_back(done.wait());
//   std::size_t which = co_await first_of(std::move(ops));   // 0 or 1
//
// Each operation runs as a task of its own, joined before first_of returns:
// the first to complete wins, the others are aborted (a terminal
// cancellation at their current wait) and waited for, so nothing they
// borrowed is touched afterwards. An operation that throws counts as never
// completing; when none completes, the result is ops.size(). Operations may
// run on other threads than the caller, one after another with it (never at
// the same time as the caller touches what they borrow). If the caller is
// aborted, the tasks are aborted too.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace jov::providers::acp {

boost::asio::awaitable<std::size_t> first_of(std::vector<boost::asio::awaitable<void>> ops);

// The operation with its result dropped.
template <class T>
boost::asio::awaitable<void> ignoring_result(boost::asio::awaitable<T> op) {
  (void)co_await std::move(op);
}

// The operation with its result stored in `out`, which must outlive it.
template <class T>
boost::asio::awaitable<void> storing_result(boost::asio::awaitable<T> op, T& out) {
  out = co_await std::move(op);
}

}  // namespace jov::providers::acp
