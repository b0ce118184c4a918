#include "providers/agent_program.h"

#include <utility>

namespace jov::providers {

EnvPairs env_pairs(const std::map<std::string, std::string>& env) {
  // std::map<std::string, ...> orders its keys by char_traits<char>::compare,
  // which compares as unsigned bytes.
  return EnvPairs(env.begin(), env.end());
}

boost::asio::awaitable<std::expected<rt::Child, std::error_code>> start_agent_program(
    boost::asio::any_io_executor ex, std::string program, std::vector<std::string> args, std::filesystem::path cwd,
    EnvPairs env) {
  // A named command: GCC 12 mishandles an aggregate made in a co_await's operand.
  rt::Command command{.program = std::move(program), .args = std::move(args), .env = std::move(env), .cwd = std::move(cwd)};
  co_return co_await rt::Child::spawn(std::move(ex), std::move(command));
}

}  // namespace jov::providers
