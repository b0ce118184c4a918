// Entry point of the vize daemon: arguments, the runtime, the exit code.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/memory.h"
#include "buildinfo/buildinfo.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "server/config/command_line.h"
#include "server/config/environment.h"
#include "server/daemon/pair.h"
#include "server/daemon/run.h"
#include "server/router.h"

namespace {

bool any_of(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (const std::string& arg : args) {
    if (arg == a || arg == b) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cfg = jov::server::config;
  // Writes to a closed pipe or socket report errors instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  jov::base::tune_allocator_for_server();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "pair") {
    return jov::server::daemon::pair_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (any_of(args, "-V", "--version")) {
    fmt::print("{}\n", jov::buildinfo::version_line());
    return 0;
  }
  if (any_of(args, "-h", "--help")) {
    fmt::print("{}", cfg::Config::usage());
    return 0;
  }
  // Settings are checked against the routes' body limits.
  auto cli = cfg::Cli::from_args(args, cfg::Bounds{jov::server::largest_body_limit(), jov::server::kSmallBodyLimit});
  if (!cli) {
    fmt::print(stderr, "vize: {}\n\n{}\n", cli.error(), cfg::Config::usage());
    return 2;
  }
  // Settings that keep their default when wrong do not stop the start; the
  // person learns that the value was not taken.
  for (const std::string& warning : cfg::lenient_warnings(cfg::process_env)) jov::base::log_warning(warning);

  std::unique_ptr<jov::rt::Runtime> runtime;
  try {
    runtime = std::make_unique<jov::rt::Runtime>();
  } catch (const std::system_error& e) {
    jov::base::log_line(fmt::format("could not create asio runtime: {}", e.code().message()));
    return 1;
  } catch (const std::exception& e) {
    jov::base::log_line(fmt::format("could not create asio runtime: {}", e.what()));
    return 1;
  }
  auto outcome = jov::rt::block_on(runtime->executor(),
                                   jov::server::daemon::run(std::move(*cli), runtime->executor(), runtime->blocking()));
  runtime.reset();
  if (!outcome) {
    jov::base::log_line(outcome.error().message());
    return 1;
  }
  if (!*outcome) {
    jov::base::log_line(outcome->error().message());
    return 1;
  }
  return 0;
}
