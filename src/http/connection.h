// Internals of the server: the state shared by the accept loop, the
// connections and stop(), and the task that serves one connection.
//
// ServerState: the acceptor and the drain timer belong to `strand`; the set
// of live connections and the stopping flag are guarded by `mu`.
// Connection: everything runs on the connection's own strand (its socket's
// executor); begin_stop() and force_close() must be posted there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/message.h"
#include "http/router.h"
#include "http/server.h"

namespace jov::http::detail {

class Connection;

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(boost::asio::any_io_executor executor, ServerOptions options);

  // Registers a connection; false once stopping has begun.
  bool add(const std::shared_ptr<Connection>& c);
  void remove(Connection* c);
  std::vector<std::shared_ptr<Connection>> live_connections();

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<StopReport> stop_all(std::chrono::steady_clock::duration grace);
  // True when no connection is left, false when `deadline` came first.
  boost::asio::awaitable<bool> wait_drained(std::chrono::steady_clock::time_point deadline);

  boost::asio::any_io_executor executor;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer drained;
  ServerOptions options;
  std::optional<Router> router;  // set once by start(), before accepting
  std::optional<Endpoint> local;
  std::string local_error;

  std::mutex mu;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live;
  bool started = false;
  bool stopping = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, Endpoint peer, std::shared_ptr<ServerState> state);

  // The connection's task: serves requests until the connection ends.
  boost::asio::awaitable<void> run();
  // Server stopping: close at once when idle, else after the current answer.
  void begin_stop();
  // Grace period over: close the socket and cancel the task's current wait.
  void force_close();

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  boost::asio::cancellation_slot cancel_slot() { return cancel_.slot(); }

 private:
  enum class Phase { idle, busy, streaming, closing };

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<bool> write(Response& res, unsigned version, bool keep_alive, bool head_only);
  boost::asio::awaitable<void> stream(Response& res, unsigned version, bool head_only);
  // Answers a request that cannot be served and closes.
  boost::asio::awaitable<void> refuse(Status status, std::string text, unsigned version);
  // Half-closes; with `drain`, first reads and discards what the client still
  // sends (for a short while), so that it gets to read the answer.
  boost::asio::awaitable<void> finish(bool drain);
  boost::asio::awaitable<void> discard_input();

  boost::asio::ip::tcp::socket socket_;
  Endpoint peer_;
  std::shared_ptr<ServerState> state_;
  boost::asio::steady_timer stop_timer_;  // expires when stopping begins
  boost::asio::cancellation_signal cancel_;
  Phase phase_ = Phase::idle;
  bool stopping_ = false;
};

}  // namespace jov::http::detail
