// Helpers shared by the rt tests.
#pragma once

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

// Runs ready handlers of a one-thread context until every task is parked.
inline void settle(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace jov::rt::test
