// Starting agent programs: start_agent_program and env_pairs.
//
//   auto child = co_await start_agent_program(ex, "my-agent", {"--stdio"}, cwd, env_pairs(config.env));
//   if (!child) return fail(fmt::format("could not start my-agent: {}", child.error().message()));
//   auto out = rt::LineReader(*child->take_stdout(), max_line);
//
// start_agent_program is the one way every provider kind, check and probe
// starts an agent program; it answers the runtime's own child handle
// (rt::Child, rt/process.h), which owns the process from then on. The program
// runs directly, never through a shell, and its text is not split; a name
// without a slash is looked up on PATH (the PATH set by the env pairs if they
// set one, else the daemon's). The pairs are added to the daemon's environment
// in list order (a later pair replaces an earlier or inherited variable of the
// same name). Standard input, output and error are pipes. An empty cwd leaves
// the child in the daemon's own directory.
//
// Ownership: the code that started the program takes the pipe ends out of the
// rt::Child and keeps it as long as its session (or probe) lives; dropping it
// kills a child not yet reaped and reaps it, so no zombie is left (rt/process.h).
// However the daemon ends (kill -9 included), the program is killed with it,
// and what it left in its process group is ended at the daemon's next start
// (rt/process.h, observe_child_groups).
//
// Failure: a failed start returns the operating system's error unchanged and
// leaves no process; each caller wraps it in its own message.
//
// Threads: start_agent_program and env_pairs are thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/process.h"

namespace jov::providers {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// One copied (name, value) pair per entry of `env`, in ascending byte order
// of the names (the map's own order).
EnvPairs env_pairs(const std::map<std::string, std::string>& env);

// Completes once the program has started (or failed to); the caller's
// thread is free meanwhile.
boost::asio::awaitable<std::expected<rt::Child, std::error_code>> start_agent_program(
    boost::asio::any_io_executor ex, std::string program, std::vector<std::string> args, std::filesystem::path cwd,
    EnvPairs env);

}  // namespace jov::providers
