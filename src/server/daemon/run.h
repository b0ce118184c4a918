// The daemon's main routine: start, print the banner, wait for a shutdown
// trigger (SIGINT, SIGTERM, or with --exit-with-stdin the end of standard
// input or a "shutdown" line on it), then stop in order.
//
// The signal listeners are installed before the start, so SIGINT and SIGTERM
// never end the process by themselves once the server can answer: the first
// starts the shutdown (one that comes during the start, once the start is
// done; a start that fails exits as it would have) and later ones change
// nothing. The standard-input watcher blocks a thread of its own, which the
// process leaves behind at exit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rt/blocking.h"
#include "server/config/command_line.h"

namespace jov::server::daemon {

// Success after an ordered shutdown; otherwise the error with its context
// chain (a start failure under "start jovd").
// `blocking` is the runtime's pool for blocking work; it outlives the run.
boost::asio::awaitable<base::Result<void>> run(config::Cli cli, boost::asio::any_io_executor ex,
                                               rt::BlockingPool& blocking);

// What ended the standard-input watch.
enum class StdinEnd { closed, shutdown_requested };

// Reads lines from the descriptor until its end, a read error or a line
// that is not UTF-8 (closed), or a line that is "shutdown" once trimmed
// (shutdown_requested). Blocks the calling thread.
StdinEnd watch_stdin(int fd);

}  // namespace jov::server::daemon
