// The writer of one event stream: sends what its feed gives, in gathered
// writes, until the feed ends, the client goes away, the server stops, the
// feed is cut or the client stops taking bytes.
//
// Concurrency: everything runs on the connection's strand. The writer runs
// four tasks in one parallel group: the pump (feed, then one gathered write
// of everything the feed gave), the watch (reads and drops what the client
// sends, to see it go away; with `end_on_stop`, also wakes at the server's
// stop), the cut (the feed's own end signal) and the stall guard (closes the
// socket when a write has taken no byte for `stall`). The first helper to
// finish records why and the group cancels the others; the pump's writes are
// shielded from that cancellation, so a stream ends at an item boundary
// unless the socket itself is closed (client gone, stall, forced close).
//
// Cost per write: the pieces' views are gathered into a buffer list the
// writer keeps, behind one chunk header; nothing is rendered or copied per
// stream. The socket is made non-blocking and each write is first tried at
// once, on the strand (one writev); only what the socket does not take goes
// out through an asynchronous write, the one the stall guard watches, and
// the feed is told first (`SseFeed::waiting_for_client`).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

#include "http/sse.h"
#include "rt/task_group.h"

namespace jov::http::detail {

struct SseWriterOptions {
  bool chunked = true;      // HTTP/1.1: chunked framing, ended by the last chunk
  bool end_on_stop = true;  // end at the server's stop (else only when the feed ends)
  // A write that takes no byte for this long closes the stream; zero: never.
  std::chrono::steady_clock::duration stall{};
  std::string peer;  // the client, for log lines
};

// How the stream ended.
enum class SseEnd {
  finished,  // the feed ended, was cut or the server stopped: the last chunk was sent
  gone,      // the client went away, or a write failed
  stalled,   // the client took no bytes for the stall period; the socket is closed
};

// Writes the stream's body (its head is already sent). `connections` is the
// server's group of connection tasks: its stop request is the server's stop.
boost::asio::awaitable<SseEnd> write_sse(boost::asio::ip::tcp::socket& socket, const rt::TaskGroup& connections,
                                         SseFeed feed, SseWriterOptions options);

}  // namespace jov::http::detail
