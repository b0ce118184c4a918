// Helpers shared by the rt tests.
#pragma once

#include "rt/process.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/timeout.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <expected>
#include <string>

namespace jov::rt::test {

// Runs `body` as a task on `rt` and waits for it. A body still running after
// `guard` fails the test instead of hanging it; no test expects to get near it.
template <class T>
std::expected<T, std::string> run_on(Runtime& rt, boost::asio::awaitable<T> body,
                                     Duration guard = std::chrono::seconds(10)) {
  auto outcome = block_on(rt.executor(), timeout(guard, std::move(body)));
  if (!outcome) return std::unexpected(outcome.error().message());
  if (!*outcome) return std::unexpected(std::string("hung"));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// Starts `command` with its pipes on `ex` (the start itself runs on `rt`)
// and waits for the start; a start that hangs is ETIMEDOUT.
inline std::expected<Child, std::error_code> start_child(Runtime& rt, Command command,
                                                         boost::asio::any_io_executor ex = {}) {
  auto on = ex ? ex : boost::asio::any_io_executor(rt.executor());
  auto started = run_on(rt, Child::spawn(std::move(on), std::move(command)));
  if (!started) return std::unexpected(std::make_error_code(std::errc::timed_out));
  return std::move(*started);
}

// Runs ready handlers of a one-thread context until every task is parked.
inline void settle(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace jov::rt::test
