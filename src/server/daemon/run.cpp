#include "server/daemon/run.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "http/message.h"
#include "rt/channel.h"
#include "rt/select.h"
#include "rt/time.h"
#include "server/daemon/daemon.h"
#include "server/daemon/start_progress.h"
#include "server/daemon/stop_signals.h"
#include "server/files/file_io.h"

namespace jov::server::daemon {
namespace {

namespace asio = boost::asio;

enum class Trigger { interrupt, terminate, stdin_closed, stdin_shutdown };

// Reads every line to its end; the last line may lack its line feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed; unset at the end or on an error.
  std::optional<std::string> next() {
    for (;;) {
      if (std::size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (done_) {
        if (buf_.empty()) return std::nullopt;
        return std::exchange(buf_, {});
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) done_ = true;
      buf_.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool done_ = false;
};

std::string banner(const ServerHandle& h, const config::Cli& cli) {
  const config::Config& c = cli.config;
  std::string requested = fmt::format("{}:{}", c.bind.to_string(), c.port);
  return fmt::format("listening on http://{} (requested {}, server_id {}, providers {}, data {})",
                     http::endpoint_text(h.bound()), requested, h.server_id(), config::label(c.provider),
                     c.data_dir.string());
}

// The start's steps, on the start-up thread: the prepared start, or the
// failure with its context chain (an exception, too, is one).
base::Result<PreparedStart> prepare_on_thread(asio::any_io_executor ex, rt::BlockingPool& blocking,
                                              const config::Cli& cli, StartProgress& progress) {
  try {
    return prepare_start(std::move(ex), blocking, cli.config, cli.options, progress);
  } catch (...) {
    return std::unexpected(base::ContextError(base::exception_text(std::current_exception()))
                               .context(progress.step())
                               .context("start jovd"));
  }
}

// A stop asked for during the start found it still in a step when the
// grace ran out: says which, undoes what the start made visible, and ends
// the process with the start-up thread still in that step. The runtime is
// left as it is, since the start still uses it.
[[noreturn]] void give_up_start(StartProgress& progress, Trigger by, config::Seconds grace) {
  const std::string step = progress.give_up();
  base::log("start jovd: {}: interrupted by {}; the step did not end within the shutdown grace ({}s)", step,
            signal_name(by == Trigger::interrupt ? SIGINT : SIGTERM), grace.count());
  std::_Exit(1);
}

}  // namespace

StdinEnd watch_stdin(int fd) {
  LineReader reader(fd);
  while (auto line = reader.next()) {
    if (!base::is_valid_utf8(*line)) return StdinEnd::closed;
    if (base::trim_unicode(*line) == "shutdown") return StdinEnd::shutdown_requested;
  }
  return StdinEnd::closed;
}

asio::awaitable<base::Result<void>> run(config::Cli cli, asio::any_io_executor ex, rt::BlockingPool& blocking) {
  auto self = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::channel<Trigger>(self, 4);
  // SIGINT and SIGTERM have been blocked since `main` began; from here on
  // they are taken, before the start, so that from the moment the server
  // answers (whoever it answers may send a signal at once) a signal stops
  // the daemon in order, never by its default action. Only the first is
  // taken; later ones stay pending and change nothing.
  auto signals = StopSignals::open(self);
  if (!signals) co_return std::unexpected(std::move(signals.error()).context("install SIGTERM handler"));
  signals->async_wait(
      [tx = tx](int signo) mutable { (void)tx.try_send(signo == SIGINT ? Trigger::interrupt : Trigger::terminate); });

  // The start runs on a thread of its own, so that a stop never waits on a
  // step that hangs. Declared after everything it borrows, the thread is
  // joined before they go.
  StartProgress progress;
  auto [started_tx, started_rx] = rt::channel<base::Result<PreparedStart>>(self, 1);
  std::jthread starter([&, to = std::move(started_tx)]() mutable {
    (void)to.try_send(prepare_on_thread(ex, blocking, cli, progress));  // never full; the receiver waits
  });

  // A signal during the start waits for it, at most the shutdown grace: a
  // start that ends in time stops in order once started (or fails as it
  // would have); one still in a step is given up.
  std::optional<Trigger> early;
  std::optional<base::Result<PreparedStart>> prepared;
  {
    rt::Select first(started_rx, rx);
    auto picked = co_await first.next();
    if (picked.index() == 0) {
      prepared = std::move(std::get<0>(picked));
    } else {
      early = std::get<1>(picked);
    }
  }
  if (early) {
    rt::Select start_only(started_rx);
    auto picked = co_await start_only.next_until(
        rt::saturating_add(rt::Clock::now(), config::to_duration(cli.config.shutdown_grace)));
    if (!picked) give_up_start(progress, *early, cli.config.shutdown_grace);
    prepared = std::move(std::get<0>(*picked));
  }
  starter.join();  // it has handed its result over
  if (!prepared) {
    co_return std::unexpected(base::ContextError("the start ended without a result").context("start jovd"));
  }
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  ServerHandle handle = start_prepared(std::move(**prepared));
  prepared.reset();
  base::log_line(banner(handle, cli));
  if (cli.config.provider == config::ProviderChoice::fake) {
    base::log_line(
        "--provider fake answers every agent with the deterministic echo, whatever provider it is configured with; "
        "use --provider real to run Codex/ACP agents");
  } else {
    base::log_line(
        "each agent runs on its configured provider (Codex, ACP, or fake); configure them in Settings → Providers");
  }
  if (auto code = handle.pairing_code()) {
    if (handle.auth_required()) {
      base::log("PAIRING CODE: {}  (required for /api/*; use `vize pair` for a fresh code)", *code);
    } else {
      base::log("PAIRING CODE: {}  (auth disabled on loopback; use --auth on to require it)", *code);
    }
  }
  if (const auto& note = handle.previous_run_note()) base::log_line(*note);

  if (cli.exit_with_stdin && !early) {
    // A blocking read has no place on the runtime; the thread is left
    // behind when a signal ends the daemon first.
    std::thread([tx = tx]() mutable {
      StdinEnd end = watch_stdin(STDIN_FILENO);
      (void)tx.try_send(end == StdinEnd::closed ? Trigger::stdin_closed : Trigger::stdin_shutdown);
    }).detach();
  }
  {
    // Only the listeners hold senders now.
    auto drop = std::move(tx);
  }

  std::optional<Trigger> trigger = early;
  if (!trigger) trigger = co_await rx.recv();
  if (trigger == Trigger::stdin_closed) base::log("stdin closed (parent exited); shutting down");
  if (trigger == Trigger::stdin_shutdown) base::log("shutdown requested on stdin");
  co_await handle.shutdown();
  co_return base::Result<void>{};
}

}  // namespace jov::server::daemon
