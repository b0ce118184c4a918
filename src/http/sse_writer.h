// The writer of one event stream: sends what its feed gives, in gathered
// writes, until the stream's end is decided and its last write is done.
//
// The end is one state, decided once by whoever sees it first (SseEnd):
// the feed ends, the feed's cut fires (its session revoked, say), the
// server stops (with `end_on_stop`), the client goes away or a write fails,
// a write moves no byte for `stall`, or the connection is closed by force
// (the connection's task aborted). Nothing else is shared between the
// writer's tasks.
//
// Deadlines: every write of the stream, the last chunk included, carries
// its own deadline, kept by a watchdog that runs beside that write: the
// write is cut off (the socket closed) when it has moved no byte for
// `stall`, and, once the end is decided, when the stream is not done
// `stall` after the decision, whatever the client does. So a stream whose
// client stopped reading never outlives its end by more than `stall`, and
// no later decision can disarm a deadline. (With a zero `stall` there is no
// deadline; only the forced close ends such a stream.)
//
// Concurrency: everything runs on the connection's strand. The writer runs
// three tasks in one parallel group: the pump (feed, then one gathered write
// of everything the feed gave, with its watchdog), the watch (reads and
// drops what the client sends, to see it go away; with `end_on_stop`, also
// wakes at the server's stop) and the cut (the feed's own end signal). A
// helper that finishes has decided the end; the group then cancels the
// others. The pump's writes are shielded from that cancellation, so a
// stream ends at an item boundary unless a deadline passes or the socket is
// closed; a helper cancelled with nothing decided was cancelled from
// outside (the forced close): it decides `forced` and closes the socket, so
// a shielded write cannot outlive the connection.
//
// Cost per write: the pieces' views are gathered into a buffer list the
// writer keeps, behind one chunk header; nothing is rendered or copied per
// stream. The socket is made non-blocking and each write is first tried at
// once, on the strand (one writev); only what the socket does not take goes
// out through an asynchronous write with its watchdog, and the feed is told
// first (`SseFeed::waiting_for_client`).
//
// A turn the feed lends with its pieces (`SseFeed::take_turn`: the hub's)
// is a token in the pump's frame: held while those pieces are written, let
// go of before a write waits for the client, handed back to the feed
// (`SseFeed::hand_back_turn`) or let go of just before the next call of the
// feed, and given back whenever the pump ends (its end decided, its write
// failed, cancelled, destroyed), before the last chunk is written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/sse.h"
#include "rt/task_group.h"

namespace jov::http::detail {

struct SseWriterOptions {
  bool chunked = true;      // HTTP/1.1: chunked framing, ended by the last chunk
  bool end_on_stop = true;  // end at the server's stop (else only when the feed ends)
  // The deadline of every write (see above); zero: none.
  std::chrono::steady_clock::duration stall{};
  std::string peer;  // the client, for log lines
};

// Why a stream ended; decided once.
enum class SseEnd {
  finished,  // the feed ended
  cut,       // the feed's cut fired
  stopped,   // the server stopped (end_on_stop)
  gone,      // the client went away, or a write failed
  stalled,   // a write moved no byte for the stall period
  forced,    // the connection was closed by force
};

std::string_view sse_end_name(SseEnd end);

struct SseOutcome {
  SseEnd end = SseEnd::finished;
  // The stream was closed at a write's deadline (always so for `stalled`;
  // for `finished`, `cut` and `stopped`, the rest of the stream and its
  // last chunk did not go out in time).
  bool cut_off = false;
};

// Writes the stream's body (its head is already sent). `connections` is the
// server's group of connection tasks: its stop request is the server's stop.
// When the outcome is anything but a clean `finished`, `cut` or `stopped`
// the socket may be closed.
boost::asio::awaitable<SseOutcome> write_sse(boost::asio::ip::tcp::socket& socket,
                                             const rt::TaskGroup& connections, SseFeed feed,
                                             SseWriterOptions options);

}  // namespace jov::http::detail
