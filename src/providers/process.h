// Starting agent programs: ChildProcess and env_pairs.
//
//   auto child = ChildProcess::spawn_with_env(ex, "my-agent", {"--stdio"}, cwd, env_pairs(config.env));
//   if (!child) return fail(fmt::format("could not start my-agent: {}", child.error().message()));
//   auto out = rt::LineReader(*child->take_stdout(), max_line);
//
// spawn_with_env is the one way every provider kind, check and probe starts an
// agent program. The program runs directly, never through a shell, and its
// text is not split; a name without a slash is looked up on PATH (the PATH set
// by the env pairs if they set one, else the daemon's). The pairs are added to
// the daemon's environment in list order (a later pair replaces an earlier or
// inherited variable of the same name). Standard input, output and error are
// pipes. An empty cwd leaves the child in the daemon's own directory.
//
// Ownership: a ChildProcess owns its process. The code that started it takes
// the pipe ends out and keeps the ChildProcess as long as its session (or
// probe) lives; destroying it sends SIGKILL to a child not yet reaped (an
// error, e.g. because it already exited, is ignored) and reaps it, so no
// zombie is left.
//
// Failure: a failed start returns the operating system's error unchanged and
// leaves no process; each caller wraps it in its own message.
//
// Threads: a ChildProcess is used by one task at a time; spawn_with_env and
// env_pairs are thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "rt/process.h"

namespace jov::providers {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// One copied (name, value) pair per entry of `env`, in ascending byte order
// of the names (the map's own order).
EnvPairs env_pairs(const std::map<std::string, std::string>& env);

class ChildProcess {
 public:
  static std::expected<ChildProcess, std::error_code> spawn_with_env(const boost::asio::any_io_executor& ex,
                                                                     const std::string& program,
                                                                     const std::vector<std::string>& args,
                                                                     const std::filesystem::path& cwd,
                                                                     const EnvPairs& env);

  int pid() const { return child_.pid(); }

  // The parent ends of the child's pipes; each can be taken once.
  std::optional<boost::asio::writable_pipe> take_stdin() { return child_.take_stdin(); }
  std::optional<boost::asio::readable_pipe> take_stdout() { return child_.take_stdout(); }
  std::optional<boost::asio::readable_pipe> take_stderr() { return child_.take_stderr(); }

  // Sends SIGKILL unless the child has been reaped; errors are ignored.
  void kill() noexcept { child_.kill(); }
  // Reaps the child if it has ended; nullopt while it runs.
  std::optional<rt::ExitStatus> try_wait() { return child_.try_wait(); }
  // Waits for the child to end and reaps it. Cancellable.
  boost::asio::awaitable<std::expected<rt::ExitStatus, std::error_code>> wait() { return child_.wait(); }

 private:
  explicit ChildProcess(rt::Child child) : child_(std::move(child)) {}
  rt::Child child_;
};

}  // namespace jov::providers
