#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "http/connection.h"

namespace jov::http {
namespace detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// After the forced close, how long cancelled handlers get to end.
constexpr std::chrono::milliseconds kAbandonWait{500};
// Pause after a failed accept (out of descriptors, say) before the next one.
constexpr std::chrono::milliseconds kAcceptRetry{100};

Clock::time_point deadline_after(Clock::duration d) {
  Clock::time_point now = Clock::now();
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace

ServerState::ServerState(asio::any_io_executor ex, ServerOptions opts)
    : executor(ex),
      strand(asio::make_strand(ex)),
      acceptor(strand),
      drained(strand, Clock::time_point::max()),
      options(opts) {}

bool ServerState::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu);
  if (stopping) return false;
  live.emplace(c.get(), c);
  return true;
}

void ServerState::remove(Connection* c) {
  std::lock_guard lock(mu);
  live.erase(c);
  if (live.empty() && stopping) {
    asio::post(strand, [self = shared_from_this()] { self->drained.cancel(); });
  }
}

std::vector<std::shared_ptr<Connection>> ServerState::live_connections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu);
  for (auto& [ptr, weak] : live) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

asio::awaitable<void> ServerState::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    asio::ip::tcp::socket socket(asio::make_strand(executor));
    auto [ec] = co_await acceptor.async_accept(socket, kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      base::warn("http: accept failed: {}", ec.message());
      asio::steady_timer pause(strand, kAcceptRetry);
      co_await pause.async_wait(kAwait);
      continue;
    }
    error_code pec;
    Endpoint peer = socket.remote_endpoint(pec);
    if (pec) continue;  // already gone
    socket.set_option(asio::ip::tcp::no_delay(true), pec);
    auto conn = std::make_shared<Connection>(std::move(socket), peer, self);
    asio::co_spawn(conn->executor(), conn->run(), asio::bind_cancellation_slot(conn->cancel_slot(), asio::detached));
  }
}

asio::awaitable<bool> ServerState::wait_drained(Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (live.empty()) co_return true;
    }
    if (Clock::now() >= deadline) co_return false;
    drained.expires_at(deadline);
    co_await drained.async_wait(kAwait);
  }
}

asio::awaitable<StopReport> ServerState::stop_all(Clock::duration grace) {
  auto self = shared_from_this();
  StopReport report;
  bool first = false;
  {
    std::lock_guard lock(mu);
    first = !stopping;
    stopping = true;
  }
  if (!first) {
    co_await wait_drained(deadline_after(grace));
    co_return report;
  }
  error_code ec;
  acceptor.close(ec);
  for (auto& c : live_connections()) asio::post(c->executor(), [c] { c->begin_stop(); });
  if (co_await wait_drained(deadline_after(grace))) co_return report;

  auto left = live_connections();
  report.forced = left.size();
  for (auto& c : left) asio::post(c->executor(), [c] { c->force_close(); });
  left.clear();
  if (!co_await wait_drained(deadline_after(kAbandonWait))) {
    std::lock_guard lock(mu);
    report.abandoned = live.size();
  }
  co_return report;
}

}  // namespace detail

Server::Server(std::shared_ptr<detail::ServerState> state) : state_(std::move(state)) {}
Server::~Server() = default;

base::Result<std::shared_ptr<Server>> Server::bind(boost::asio::any_io_executor executor, const Endpoint& at,
                                                   ServerOptions options) {
  namespace asio = boost::asio;
  auto state = std::make_shared<detail::ServerState>(executor, options);
  boost::system::error_code ec;
  asio::ip::tcp::acceptor& a = state->acceptor;
  if (a.open(at.protocol(), ec); ec) return std::unexpected(base::ContextError(ec.message()));
  if (a.set_option(asio::socket_base::reuse_address(true), ec); ec)
    return std::unexpected(base::ContextError(ec.message()));
  if (a.bind(at, ec); ec) return std::unexpected(base::ContextError(ec.message()));
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(base::ContextError(ec.message()));
  Endpoint local = a.local_endpoint(ec);
  if (ec) {
    state->local_error = ec.message();
  } else {
    state->local = local;
  }
  return std::shared_ptr<Server>(new Server(std::move(state)));
}

base::Result<Endpoint> Server::local_endpoint() const {
  if (!state_->local) return std::unexpected(base::ContextError(state_->local_error));
  return *state_->local;
}

void Server::start(Router router) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->started || state_->stopping) return;
    state_->started = true;
  }
  state_->router.emplace(std::move(router));
  boost::asio::co_spawn(state_->strand, state_->accept_loop(), boost::asio::detached);
}

boost::asio::awaitable<StopReport> Server::stop(std::chrono::steady_clock::duration grace) {
  co_return co_await boost::asio::co_spawn(state_->strand, state_->stop_all(grace), boost::asio::use_awaitable);
}

}  // namespace jov::http
