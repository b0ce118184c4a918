/*
 * Turns an environment map into ordered pairs and starts a child process from a program, its
 * arguments, a working directory and those pairs, wrapping the runtime's child.
 */
#include "providers/process.h"

namespace jov::providers {

EnvPairs env_pairs(const std::map<std::string, std::string>& env) {
  // std::map<std::string, ...> orders its keys by char_traits<char>::compare,
  // which compares as unsigned bytes.
  return EnvPairs(env.begin(), env.end());
}

// A spawn failure comes back as its error code; on success the runtime child is moved into the
// returned ChildProcess.
std::expected<ChildProcess, std::error_code> ChildProcess::spawn_with_env(const boost::asio::any_io_executor& ex,
                                                                          const std::string& program,
                                                                          const std::vector<std::string>& args,
                                                                          const std::filesystem::path& cwd,
                                                                          const EnvPairs& env) {
  auto child = rt::Child::spawn(ex, rt::Command{.program = program, .args = args, .env = env, .cwd = cwd});
  if (!child) return std::unexpected(child.error());
  return ChildProcess(std::move(*child));
}

}  // namespace jov::providers
