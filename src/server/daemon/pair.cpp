/*
 * Runs `pair`. It takes the data directory from the environment or from --data-dir, reads the
 * daemon's control file there and asks the daemon for a new code. Only the code goes to standard
 * output. Help is checked before any other argument, so it wins over a bad one.
 */
#include "server/daemon/pair.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "base/text.h"
#include "server/daemon/control_file.h"

namespace jov::server::daemon {
namespace {

constexpr std::string_view kPairUsage = "usage: vize pair [--data-dir <PATH>]\n";

}  // namespace

int pair_main(const std::vector<std::string>& args, const config::EnvLookup& env) {
  std::string data_dir = env("JOV_DATA_DIR").value_or("jov-data");
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      fmt::print(stderr, "{}Reads <data-dir>/control.json and asks the running jovd for a fresh code.\n", kPairUsage);
      return 0;
    }
  }
  // Every argument must be --data-dir followed by a value; a repeated flag keeps the last, so
  // `--data-dir a --data-dir b` reads b.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--data-dir") {
      fmt::print(stderr, "vize pair: unknown argument {}\n{}", base::quoted(args[i]), kPairUsage);
      return 2;
    }
    if (i + 1 >= args.size()) {
      fmt::print(stderr, "vize pair: --data-dir requires a value\n");
      return 2;
    }
    data_dir = args[++i];
  }

  auto file = read_control_file(data_dir);
  if (!file) {
    fmt::print(stderr, "vize pair: cannot read {}: {}\nvize pair: is jovd running with --data-dir {}?\n",
               (std::filesystem::path(data_dir) / kFileName).string(), file.error(), data_dir);
    return 1;
  }
  auto code = request_new_pairing_code(*file);
  if (!code) {
    fmt::print(stderr, "vize pair: {}\nvize pair: if the server is not running, start it with --data-dir {}\n",
               code.error(), data_dir);
    return 1;
  }
  fmt::print("PAIRING CODE: {}\n", *code);
  // Flushed before the status line on stderr, so someone reading both streams sees the code first.
  std::fflush(stdout);
  fmt::print(stderr, "vize pair: new code for server {} at {}\n", file->server_id, file->url);
  return 0;
}

}  // namespace jov::server::daemon
