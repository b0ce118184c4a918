// `vize pair`: asks the running daemon for a fresh pairing code.
//
// Reads "--data-dir <PATH>" (default: $JOV_DATA_DIR when set, even blank,
// else "jov-data") and "-h"/"--help", reads control.json there and sends the
// admin-token request of control_file.h. Prints "PAIRING CODE: {code}" on
// standard output and everything else on standard error. Exit codes: 0 on
// success and for help, 2 for a bad argument, 1 when the file cannot be read
// or the daemon does not give a code. Blocking; no runtime; never takes the
// data directory's lock.
#pragma once

#include <string>
#include <vector>

#include "server/config/command_line.h"

namespace jov::server::daemon {

// The process exit code (0, 1 or 2). `args` are the arguments after "pair".
int pair_main(const std::vector<std::string>& args, const config::EnvLookup& env = config::process_env);

}  // namespace jov::server::daemon
