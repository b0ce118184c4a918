// Helpers shared by the provider tests.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "providers/agent_program.h"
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

// Starts `program` as every provider does (start_agent_program) and waits
// for the start; a start that hangs is ETIMEDOUT.
inline std::expected<rt::Child, std::error_code> start_program(rt::Runtime& rt, std::string program,
                                                               std::vector<std::string> args,
                                                               std::filesystem::path cwd = {}, EnvPairs env = {}) {
  auto started = run_on(rt, start_agent_program(rt.executor(), std::move(program), std::move(args), std::move(cwd),
                                                std::move(env)));
  if (!started) return std::unexpected(std::make_error_code(std::errc::timed_out));
  return std::move(*started);
}

}  // namespace jov::providers::test
