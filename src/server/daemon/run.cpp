#include "server/daemon/run.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "http/message.h"
#include "rt/channel.h"
#include "server/daemon/daemon.h"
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
  boost::system::error_code ec;
  // Installed before the start, so that from the moment the server answers
  // (whoever it answers may send a signal at once) a signal stops the
  // daemon in order, never by its default action; one that comes during the
  // start waits in the queue and stops the daemon once it has started. Kept
  // until the end: a later signal is taken and ignored.
  asio::signal_set term(self);
  term.add(SIGTERM, ec);
  if (ec) co_return std::unexpected(base::ContextError(ec.message()).context("install SIGTERM handler"));
  asio::signal_set interrupt(self);
  interrupt.add(SIGINT, ec);
  if (ec) co_return std::unexpected(base::ContextError(ec.message()).context("listen for Ctrl-C"));
  term.async_wait([tx = tx](const boost::system::error_code& e, int) mutable {
    if (!e) (void)tx.try_send(Trigger::terminate);
  });
  interrupt.async_wait([tx = tx](const boost::system::error_code& e, int) mutable {
    if (!e) (void)tx.try_send(Trigger::interrupt);
  });

  auto handle = spawn_with(ex, blocking, cli.config, cli.options);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  base::log_line(banner(*handle, cli));
  if (cli.config.provider == config::ProviderChoice::fake) {
    base::log_line(
        "--provider fake answers every agent with the deterministic echo, whatever provider it is configured with; "
        "use --provider real to run Codex/ACP agents");
  } else {
    base::log_line(
        "each agent runs on its configured provider (Codex, ACP, or fake); configure them in Settings → Providers");
  }
  if (auto code = handle->pairing_code()) {
    if (handle->auth_required()) {
      base::log("PAIRING CODE: {}  (required for /api/*; use `vize pair` for a fresh code)", *code);
    } else {
      base::log("PAIRING CODE: {}  (auth disabled on loopback; use --auth on to require it)", *code);
    }
  }
  if (const auto& note = handle->previous_run_note()) base::log_line(*note);

  if (cli.exit_with_stdin) {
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

  auto trigger = co_await rx.recv();
  if (trigger == Trigger::stdin_closed) base::log("stdin closed (parent exited); shutting down");
  if (trigger == Trigger::stdin_shutdown) base::log("shutdown requested on stdin");
  co_await handle->shutdown();
  co_return base::Result<void>{};
}

}  // namespace jov::server::daemon
