#include "providers/agent_program.h"

namespace jov::providers {

EnvPairs env_pairs(const std::map<std::string, std::string>& env) {
  // std::map<std::string, ...> orders its keys by char_traits<char>::compare,
  // which compares as unsigned bytes.
  return EnvPairs(env.begin(), env.end());
}

std::expected<rt::Child, std::error_code> start_agent_program(const boost::asio::any_io_executor& ex,
                                                              const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const std::filesystem::path& cwd, const EnvPairs& env) {
  return rt::Child::spawn(ex, rt::Command{.program = program, .args = args, .env = env, .cwd = cwd});
}

}  // namespace jov::providers
