/*
 * Runs the server's life: bind() opens, binds and listens an acceptor kept in a shared
 * ServerState, start() stores the router and spawns accept_loop, and stop() spawns stop_all once.
 * Every connection task and the stop task hold that state through a shared_ptr, and `mu` guards
 * started, stopping, accept_task, stop_task and report. The accept loop spawns serve_connection
 * tasks into the `connections` group, and the cap is checked against that group's size. stop_all
 * needs start() to have stored accept_task, so it polls until it has. It sets `stopped` last,
 * which is what every stop() caller waits on.
 */
#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/log.h"
#include "http/connection.h"
#include "rt/time.h"
#include "rt/timeout.h"

namespace jov::http {
namespace detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Awaited operations return their error code in a tuple instead of throwing.
constexpr auto kServerAwait = asio::as_tuple(asio::use_awaitable);

// After the forced close, how long aborted handlers get to end.
constexpr std::chrono::milliseconds kAbandonWait{500};
// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// At most one line about failing accepts per this period.
constexpr std::chrono::seconds kAcceptLogPeriod{1};

// The Content-Length of 21 is the length of "too many connections\n", counting 20 characters and
// the line feed.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 21\r\nConnection: close\r\nRetry-After: 1\r\n\r\ntoo many connections\n";

ServerOptions resolved(ServerOptions o) {
  // For example, a limit of 1024 gives a reserve of 256 and a cap of 768.
  if (o.max_connections == 0) o.max_connections = connection_cap(descriptor_limit());
  return o;
}

// A connection over the cap: the answer goes out with one non-blocking
// write (it fits any socket buffer) and the socket closes, so that the
// accept loop never waits on a client.
void turn_away(asio::ip::tcp::socket& socket) {
  error_code ec;
  // Errors are ignored throughout: a refused client may get nothing, or only part of the answer if
  // write_some sends less or fails with would_block.
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(asio::buffer(kBusy), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

}  // namespace

ServerState::ServerState(asio::any_io_executor ex, ServerOptions opts)
    : executor(ex), acceptor(ex), options(resolved(opts)), connections(ex),
      bodies(options.body_budget),
      strangers(options.stranger_body_budget, /*shared_by_source=*/true),
      stopped(ex) {}

// The acceptor is closed whether the loop breaks or an abort throws out of its sleep.
asio::awaitable<void> ServerState::accept_loop(std::shared_ptr<ServerState> self) {
  try {
    co_await accept_connections(self);
  } catch (const boost::system::system_error&) {
    // Aborted by stop().
  }
  error_code ignored;
  self->acceptor.close(ignored);
}

asio::awaitable<void> ServerState::accept_connections(std::shared_ptr<ServerState> self) {
  // The minimum is a marker for "never reported", so the first failure is logged at once.
  Clock::time_point last_report = Clock::time_point::min();
  std::size_t unreported = 0;
  for (;;) {
    asio::ip::tcp::socket socket(self->executor);
    auto [ec] = co_await self->acceptor.async_accept(socket, kServerAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) break;
      ++unreported;
      const Clock::time_point now = Clock::now();
      // With the 100 ms retry, a steady failure logs once, then again about a second later with a
      // count of roughly ten.
      if (last_report == Clock::time_point::min() || now - last_report >= kAcceptLogPeriod) {
        if (unreported > 1) {
          base::warn("http: accept failed: {} ({} times since the last report)", ec.message(), unreported);
        } else {
          base::warn("http: accept failed: {}", ec.message());
        }
        last_report = now;
        unreported = 0;
      }
      co_await rt::sleep_for(kAcceptRetry);  // an abort throws here
      continue;
    }
    error_code pec;
    Endpoint peer = socket.remote_endpoint(pec);
    // The socket is destroyed at the end of the iteration, which closes it.
    if (pec) continue;  // already gone
    // The cap counts tasks still in the group, so a connection's slot frees only when its task
    // ends.
    if (self->connections.size() >= self->options.max_connections) {
      turn_away(socket);
      continue;
    }
    socket.set_option(asio::ip::tcp::no_delay(true), pec);
    // A false from spawn ends the loop, and accept_loop then closes the acceptor.
    if (!self->connections.spawn(serve_connection(self, std::move(socket), peer), "http connection")) break;
  }
}

asio::awaitable<void> ServerState::stop_all(std::shared_ptr<ServerState> self, Clock::duration grace) {
  rt::Task<void> accept;
  // Polls every millisecond while start() is between marking itself started and storing its task.
  for (bool starting = true; starting;) {
    {
      std::lock_guard lock(self->mu);
      accept = self->accept_task;
      // start() has begun but not yet stored its task: wait for it.
      starting = self->started && !accept.valid();
      // With no start, no accept task will close the acceptor, so it is closed here under the
      // lock. start() sees `stopping` and returns.
      if (!self->started) {
        error_code ignored;
        self->acceptor.close(ignored);
      }
    }
    if (starting) co_await rt::sleep_for(std::chrono::milliseconds(1));
  }
  // The accept task closes the acceptor as it ends.
  if (accept.valid()) {
    accept.abort();
    (void)co_await accept.join_for(kAbandonWait);
  }

  StopReport report;
  // New connections are refused from here on, and the stop then reaches the open ones without
  // forcing them.
  self->connections.request_stop();
  stop_connections(*self, false);
  auto drained = co_await rt::timeout(grace, self->connections.idle());
  if (!drained) {
    // Counts what the grace left open, before the forced close.
    report.forced = self->connections.size();
    // The forced close acts on every socket first, whatever its connection
    // decided; the abort then ends tasks that wait on anything else.
    stop_connections(*self, true);
  }
  // Zero grace because the grace is already spent; the count of tasks still running after
  // kAbandonWait is reported.
  report.abandoned = co_await self->connections.stop(Clock::duration::zero(), kAbandonWait);
  {
    std::lock_guard lock(self->mu);
    // The report is stored before `stopped` is set, so every waiter reads it complete.
    self->report = report;
  }
  self->stopped.set();
}

}  // namespace detail

std::uint64_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    // An unknown or unlimited limit counts as the largest value; connection_cap then keeps 1024 in
    // reserve.
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

std::size_t connection_cap(std::uint64_t limit) {
  // For example, a limit of 100 reserves 32 and gives 68, while a limit of 20 also reserves 32, so
  // the cap falls to 1.
  const std::uint64_t reserve = std::clamp<std::uint64_t>(limit / 4, 32, 1024);
  const std::uint64_t cap = limit > reserve ? limit - reserve : 1;
  // Clips the cap where size_t is narrower than 64 bits.
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

Server::Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
Server::~Server() = default;

base::Result<std::shared_ptr<Server>> Server::bind(boost::asio::any_io_executor executor, const Endpoint& at,
                                                   ServerOptions options) {
  namespace asio = boost::asio;
  auto state = std::make_shared<detail::ServerState>(executor, options);
  boost::system::error_code ec;
  asio::ip::tcp::acceptor& a = state->acceptor;
  // Each failing step returns the OS message, and the acceptor closes when the state is destroyed.
  if (a.open(at.protocol(), ec); ec) return std::unexpected(base::ContextError(ec.message()));
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return std::unexpected(base::ContextError(ec.message()));
  if (a.bind(at, ec); ec) return std::unexpected(base::ContextError(ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(base::ContextError(ec.message()));
  Endpoint local = a.local_endpoint(ec);
  // A failure here is not fatal; the text is kept for local_endpoint() to report.
  if (ec) {
    state->local_error = ec.message();
  } else {
    state->local = local;
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

base::Result<Endpoint> Server::local_endpoint() const {
  if (!state_->local) return std::unexpected(base::ContextError(state_->local_error));
  return *state_->local;
}

void Server::start(Router router) {
  // Tasks start outside the lock: rt::spawn may run the body at once.
  {
    std::lock_guard lock(state_->mu);
    // A second start, or a start after stop(), does nothing.
    if (state_->started || state_->stopping) return;
    state_->started = true;
    state_->router.emplace(std::move(router));
  }
  // Between the unlock and the store below, stop_all sees started without a task and waits.
  auto accept = rt::spawn(state_->executor, detail::ServerState::accept_loop(state_));
  std::lock_guard lock(state_->mu);
  state_->accept_task = std::move(accept);
}

boost::asio::awaitable<StopReport> Server::stop(std::chrono::steady_clock::duration grace) {
  bool first = false;
  {
    std::lock_guard lock(state_->mu);
    // Only the caller that flips `stopping` spawns the stop, so a grace is taken once.
    first = !state_->stopping;
    state_->stopping = true;
  }
  if (first) {
    auto stopping = rt::spawn(state_->executor, detail::ServerState::stop_all(state_, grace));
    std::lock_guard lock(state_->mu);
    state_->stop_task = std::move(stopping);
  }
  co_await state_->stopped.wait();
  // Later callers get an empty report, even though they waited for the same stop.
  if (!first) co_return StopReport{};
  std::lock_guard lock(state_->mu);
  co_return state_->report;
}

}  // namespace jov::http
