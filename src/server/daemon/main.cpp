// Entry point of the vize daemon: arguments, the runtime, the exit code.
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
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
#include "server/daemon/stop_signals.h"
#include "server/router.h"

namespace {

// The signal mask the process was started with, as the kernel keeps it.
std::uint64_t inherited_mask = 0;

// SIGINT and SIGTERM are blocked before any code of the program or of its
// libraries runs: this is the executable's pre-initializer, which the loader
// calls once it has placed and linked everything, before the initializers of
// every library and of the program (only a sanitizer's own pre-initializer,
// linked ahead of it, runs earlier). So a signal sent while the process
// initializes or starts waits for the daemon to take it
// (server/daemon/stop_signals.h), unless the loader itself was still at
// work. A raw system call and nothing instrumented: no library is
// initialized yet.
__attribute__((no_sanitize("address", "undefined"))) void block_stop_signals_at_load(int, char**, char**) {
  const std::uint64_t stop = (std::uint64_t{1} << (SIGINT - 1)) | (std::uint64_t{1} << (SIGTERM - 1));
  (void)::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &stop, &inherited_mask, sizeof stop);
}

__attribute__((section(".preinit_array"), used)) void (*const block_at_load)(int, char**,
                                                                             char**) = block_stop_signals_at_load;

bool any_of(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
  for (const std::string& arg : args) {
    if (arg == a || arg == b) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  namespace cfg = jov::server::config;
  namespace daemon = jov::server::daemon;
  // SIGINT and SIGTERM have been blocked since the program was loaded;
  // the daemon keeps them so until it takes them.
  const sigset_t inherited = daemon::signal_set_of(inherited_mask);
  // Writes to a closed pipe or socket report errors instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);
  jov::base::tune_allocator_for_server();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // What answers at once and starts no daemon takes signals as any program.
  if (!args.empty() && args[0] == "pair") {
    daemon::restore_signal_mask(inherited);
    return daemon::pair_main(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (any_of(args, "-V", "--version")) {
    daemon::restore_signal_mask(inherited);
    fmt::print("{}\n", jov::buildinfo::version_line());
    return 0;
  }
  if (any_of(args, "-h", "--help")) {
    daemon::restore_signal_mask(inherited);
    fmt::print("{}", cfg::Config::usage());
    return 0;
  }
  // Settings are checked against the routes' body limits.
  auto cli = cfg::Cli::from_args(args, cfg::Bounds{jov::server::largest_body_limit(), jov::server::kSmallBodyLimit});
  if (!cli) {
    daemon::restore_signal_mask(inherited);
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
  auto outcome =
      jov::rt::block_on(runtime->executor(), daemon::run(std::move(*cli), runtime->executor(), runtime->blocking()));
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
