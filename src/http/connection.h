// Internals of the server: the state shared by the accept loop, the
// connections and stop(), and the task that serves one connection.
//
// Tasks: the accept loop is one rt::Task, every connection a task of
// `connections`, and the stop one rt::Task started by the first stop(); each
// runs on a strand of its own. The acceptor belongs to the accept task once
// start() has run (before that, to whoever holds `mu`). `mu` guards the
// flags and task handles below it. A connection's socket, deadline and
// parser belong to its task alone. The server reaches a live connection
// only through `live` (under `live_mu`): stop_connections() posts the
// stop, or the forced close, to each connection's strand, where the
// connection acts on its own socket (see connection.cpp); the group's abort
// comes after, for a task that waits on something else.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/body_budget.h"
#include "http/message.h"
#include "http/router.h"
#include "http/server.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "rt/task_group.h"

namespace jov::http::detail {

class Connection;

// A connection as the server's stop finds it: its strand, and the
// connection while it lives (cleared on that strand as it ends).
struct LiveConnection {
  boost::asio::any_io_executor strand;
  Connection* connection = nullptr;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(boost::asio::any_io_executor executor, ServerOptions options);

  // The accept task's body; closes the acceptor as it ends.
  static boost::asio::awaitable<void> accept_loop(std::shared_ptr<ServerState> self);
  static boost::asio::awaitable<void> accept_connections(std::shared_ptr<ServerState> self);
  static boost::asio::awaitable<void> stop_all(std::shared_ptr<ServerState> self,
                                               std::chrono::steady_clock::duration grace);

  boost::asio::any_io_executor executor;
  boost::asio::ip::tcp::acceptor acceptor;
  const ServerOptions options;   // max_connections resolved
  std::optional<Router> router;  // set once by start(), before accepting
  std::optional<Endpoint> local;
  std::string local_error;
  rt::TaskGroup connections;
  BodyBudget bodies;     // the bytes held by bodies being read, of vouched requests
  BodyBudget strangers;  // the same, of every other request
  rt::Event stopped;  // set when the stop task has ended

  std::mutex live_mu;
  std::list<std::shared_ptr<LiveConnection>> live;  // every connection being served

  std::mutex mu;
  bool started = false;
  bool stopping = false;
  rt::Task<void> accept_task;
  rt::Task<void> stop_task;
  StopReport report;  // the stop task's, read once `stopped` is set
};

// The server's stop reaches every live connection (posted to its strand):
// an idle one, or one lingering, closes; a stream is told (SseWriter::stop);
// one busy with a request is left to finish it. With `forced`, every one
// closes its socket whatever it does.
void stop_connections(ServerState& state, bool forced);

// Serves one accepted connection; the body of a connection task. The socket
// is moved onto the task's own strand first.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket,
                                              Endpoint peer);

}  // namespace jov::http::detail
