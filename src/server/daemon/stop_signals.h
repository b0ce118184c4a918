// SIGINT and SIGTERM, the signals that stop the daemon, taken from the
// first moment of the program.
//
// The executable's pre-initializer (main.cpp) blocks both before any code
// of the program or its libraries runs, while the process has one thread;
// every thread started later inherits the mask, and none unblocks them, so
// neither signal can end the daemon by its default action. Sent at any
// moment, one stays pending until the daemon reads it from a signalfd
// (`StopSignals`), which it opens before the start: a signal sent while the
// program was still initializing, parsing or starting is read then. Only
// the loader's work before the pre-initializer is not covered. Children
// start with every signal unblocked and at its default (rt/process.cpp).
// Blocked signals stay pending even when the parent left them ignored, so
// an inherited SIG_IGN does not drop one either.
//
// Other entries of `main` (`vize pair`, --help, --version, a usage error)
// restore the inherited mask first and take signals as any program does.
#pragma once

#include <signal.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"

namespace jov::server::daemon {

// The set of the signals whose bits (bit n-1 for signal n) are set in
// `kernel_mask`, the form the rt_sigprocmask system call takes.
sigset_t signal_set_of(std::uint64_t kernel_mask) noexcept;

// Sets the calling thread's mask back to `mask`.
void restore_signal_mask(const sigset_t& mask) noexcept;

// "SIGINT", "SIGTERM", or "signal {n}".
std::string signal_name(int signo);

// Reads the pending stop signals through a signalfd watched on the runtime.
// Owned by one task, whose executor (its strand) it is opened with: the
// wait's callback runs there, so it never runs beside the owner.
// Destroying it ends a wait (its callback is then never called) and leaves
// the signals blocked: a later one stays pending, never taken.
class StopSignals {
 public:
  // The descriptor, or the OS error.
  static base::Result<StopSignals> open(const boost::asio::any_io_executor& ex);

  StopSignals(StopSignals&&) = default;
  StopSignals& operator=(StopSignals&&) = delete;
  ~StopSignals();

  // Calls `taken(signo)` on the executor once a stop signal is taken (soon
  // after the call when one is already pending). One wait at a time.
  void async_wait(std::function<void(int)> taken);

 private:
  struct State;
  static void arm(std::shared_ptr<State> state);
  explicit StopSignals(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace jov::server::daemon
