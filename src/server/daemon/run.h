// The daemon's main routine: start, print the banner, wait for a shutdown
// trigger (SIGINT, SIGTERM, or with --exit-with-stdin the end of standard
// input or a "shutdown" line on it), then stop in order.
//
// SIGINT and SIGTERM are blocked from the first moment of the process
// (server/daemon/stop_signals.h) and taken here before the start, so they
// never end the process by themselves: the first starts the shutdown and
// later ones change nothing.
//
// The start's steps run on a start-up thread of their own (they wait on
// files and the database); this routine waits for the start or a signal,
// whichever comes first. A signal during the start waits for the start at
// most the shutdown grace: a start that ends in time is started and then
// stopped in order (a start that fails exits as it would have); one still
// in a step then is given up: "start jovd: {step}: interrupted by SIGTERM;
// the step did not end within the shutdown grace (5s)", exit 1, with
// control.json removed if the start had written it. The process then ends
// with the start-up thread still in its step (std::_Exit), the runtime
// left as it is, since the start still uses it; every file the start
// writes is written beside its place and renamed into it, so none is left
// half-written. Otherwise the start-up thread is joined as soon as it has
// handed its result over.
//
// The standard-input watcher blocks a thread of its own, which the process
// leaves behind at exit.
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
