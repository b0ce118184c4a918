/*
 * Opens a signalfd for SIGINT and SIGTERM and wraps it in an asio stream descriptor kept in a
 * shared State. `async_wait` stores the callback and arms a readiness wait. The completion reads
 * one signalfd_siginfo and passes the signal number to the callback once. Because the pending
 * handler holds its own reference to State, it can still run after the StopSignals object is gone.
 * The destructor clears the callback and closes the descriptor, so that handler returns without
 * calling anything. Free helpers turn a 64-bit kernel mask into a sigset_t, restore a thread's
 * mask and name a signal.
 */
#include "server/daemon/stop_signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "server/files/file_io.h"

namespace jov::server::daemon {
namespace {

namespace asio = boost::asio;

// The signals the signalfd reports. A signalfd only reads signals that stay pending, so these must
// be blocked in every thread.
sigset_t stop_set() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Shared by the object and any armed wait handler, so the handler has a live descriptor and
// callback to inspect even after the owner is destroyed.
struct StopSignals::State {
  explicit State(asio::posix::stream_descriptor d) : fd(std::move(d)) {}
  asio::posix::stream_descriptor fd;
  std::function<void(int)> taken;  // empty: no wait, or the owner is gone
};

sigset_t signal_set_of(std::uint64_t kernel_mask) noexcept {
  sigset_t set;
  sigemptyset(&set);
  // Bit signo-1 stands for signal signo. For example, a mask of 0x4002 has bits 1 and 14 set and
  // yields signals 2 and 15 (SIGINT and SIGTERM on Linux).
  for (int signo = 1; signo <= 64; ++signo) {
    if ((kernel_mask >> (signo - 1)) & 1U) sigaddset(&set, signo);
  }
  return set;
}

// The pthread_sigmask result is dropped, which keeps the function noexcept.
void restore_signal_mask(const sigset_t& mask) noexcept { (void)::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }

std::string signal_name(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return fmt::format("signal {}", signo);
  }
}

base::Result<StopSignals> StopSignals::open(const asio::any_io_executor& ex) {
  const sigset_t set = stop_set();
  // SFD_NONBLOCK makes a read with nothing pending fail at once instead of blocking the executor's
  // thread.
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::unexpected(base::ContextError(files::os_error(errno)));
  return StopSignals(std::make_shared<State>(asio::posix::stream_descriptor(ex, fd)));
}

StopSignals::~StopSignals() {
  if (!state_) return;  // moved from
  // Cleared before the close, so a handler that still runs sees an empty callback and returns.
  state_->taken = nullptr;
  boost::system::error_code ignored;
  // Closing cancels the armed wait. The error is ignored because a destructor cannot report it.
  state_->fd.close(ignored);
}

void StopSignals::async_wait(std::function<void(int)> taken) {
  // A second call replaces the stored callback, so only one wait is served at a time.
  state_->taken = std::move(taken);
  arm(state_);
}

void StopSignals::arm(std::shared_ptr<State> state) {
  asio::posix::stream_descriptor& fd = state->fd;
  fd.async_wait(asio::posix::stream_descriptor::wait_read,
                [state = std::move(state)](const boost::system::error_code& ec) mutable {
                  // A cancelled wait (the descriptor was closed) or a cleared callback ends the
                  // chain without re-arming.
                  if (ec || !state->taken) return;
                  signalfd_siginfo info{};
                  // A short read (EAGAIN when the signal was already consumed) is treated as
                  // spurious readiness.
                  if (::read(state->fd.native_handle(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
                    arm(std::move(state));  // nothing to read after all: wait again
                    return;
                  }
                  // exchange empties `taken` before the call, so the callback may itself call
                  // async_wait and store a new callback without destroying the one that is
                  // running.
                  std::exchange(state->taken, nullptr)(static_cast<int>(info.ssi_signo));
                });
}

}  // namespace jov::server::daemon
