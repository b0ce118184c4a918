// The HTTP/1.1 server: an accept loop and one task per connection.
//
// Each connection runs on its own strand and serves requests one after the
// other with keep-alive. For each request the server reads the head, matches
// the route, reads the body up to the route's limit (a longer body is not
// read: the request carries `body_too_large()` and the connection closes
// after the answer), answers "Expect: 100-continue", dispatches through the
// Router, and writes the answer; an event-stream answer is written item by
// item until its source ends, the client goes away or the server stops, and
// then the connection closes (see sse_writer.h). Sockets use TCP_NODELAY.
//
// Malformed requests get a plain-text 400 (431 for an oversized head) and
// the connection closes. There is no idle timeout.
//
// stop(): stop accepting; close idle keep-alive connections at once; let
// requests in progress finish (their connections then close); end event
// streams (StreamStop::end_now at once, StreamStop::drain when their source
// ends). After the grace period the remaining sockets are closed and the
// handlers still running are cancelled.
//
// Thread-safety: every member may be called from any thread. The Server is
// shared: connections keep the state they need alive, and dropping the last
// handle without stop() leaves the server serving until its executor stops.
// Failures are values; no exception escapes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "http/message.h"
#include "http/router.h"

namespace jov::http {

struct ServerOptions {
  // Longest request head (request line and header fields) in bytes.
  std::size_t header_limit = 16 * 1024;
  // An event stream whose client has taken no bytes of a write for this
  // long is closed (the client resumes with its last event id); zero: never.
  std::chrono::steady_clock::duration stream_stall = std::chrono::seconds(60);
};

struct StopReport {
  std::size_t forced = 0;     // connections still open when the grace period ended
  std::size_t abandoned = 0;  // of those, connections whose task had not ended shortly after
};

namespace detail {
struct ServerState;
}

class Server {
 public:
  // Opens, binds and listens on `at` (port 0: an ephemeral port). The error
  // is the operating system's text ("Address already in use").
  static base::Result<std::shared_ptr<Server>> bind(boost::asio::any_io_executor executor, const Endpoint& at,
                                                    ServerOptions options = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address (with the real port), as read right after listening.
  base::Result<Endpoint> local_endpoint() const;

  // Starts accepting connections and serving them with `router`. Once only.
  void start(Router router);

  // Stops as described above; completes when every connection has ended or
  // `grace` (plus a short moment for cancelled handlers) has passed. A
  // second call only waits for the connections.
  boost::asio::awaitable<StopReport> stop(std::chrono::steady_clock::duration grace);

 private:
  explicit Server(std::shared_ptr<detail::ServerState> state);
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace jov::http
