// Helpers shared by the provider tests.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace jov::providers::test {

// Runs `body` as a task on `rt` and waits for it. A body still running after
// `guard` fails the test instead of hanging it; no test comes near it.
template <class T>
std::expected<T, std::string> run_on(rt::Runtime& rt, boost::asio::awaitable<T> body,
                                     rt::Duration guard = std::chrono::seconds(20)) {
  auto outcome = rt::block_on(rt.executor(), rt::timeout(guard, std::move(body)));
  if (!outcome) return std::unexpected(outcome.error().message());
  if (!*outcome) return std::unexpected(std::string("hung"));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

}  // namespace jov::providers::test
