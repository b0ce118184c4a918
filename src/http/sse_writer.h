// The writer of one event stream: sends what its feed gives, in gathered
// writes, until the stream's end is decided and its last write is done.
//
// The end is one state, decided once by whoever sees it first (SseEnd):
// the feed ends, the feed's cut is set (its session revoked, say), the
// server stops (with `end_on_stop`), the client goes away or a write fails,
// a write moves no byte for `stall`, or the connection is closed by force.
// Once decided, the writer takes nothing more from its feed: it finishes
// the write in progress (a stream ends at an item boundary) and sends the
// last chunk, all of it bounded (below).
//
// Deadlines: the connection's one deadline (http/deadline.h) bounds every
// write that waits for its client: it closes the socket when the write has
// moved no byte for `stall`, and, once the end is decided, when the stream
// is not done `stall` after the decision, whatever the client does. The
// server's stop shortens both to `stop_bound` (a stream that drains at the
// stop keeps taking from its feed, but none of its writes may then go
// `stop_bound` without moving), and so does the close of the feed's source
// (`SseFeed::on_close`: the hub's, at shutdown), which reaches a writer
// whose write waits for its client as much as one waiting on its feed. A change of bounds re-arms the deadline of
// the write in progress at once, and no later decision can lengthen it.
// With a zero `stall` there is no deadline until the stop. The deadline
// records why it closed the socket, and that is the reason the outcome
// gives (`closed_by`): the stall, the bound after the decision, or the
// forced close.
//
// The forced close (force()) is an action on the socket: it closes it
// through the deadline whatever was decided, so the write in progress
// fails at once and the stream ends; no write of the stream is shielded
// from it.
//
// Concurrency: everything runs on the connection's strand: run(), stop(),
// force() and the completions of the writer's waits. The writer is the one
// owner of the stream's end. Besides run()'s own coroutine, the pump (the
// feed's calls and the writes) runs as one coroutine spawned with a
// cancellation signal of the writer's, which the writer emits only while
// the pump waits on its feed (so an end decided then ends the wait); the
// client's side is watched by a plain read of the socket, and the cut by a
// plain wait on its event, and the source's close by a callback posted to
// the strand: all only report to the writer, which decides.
//
// Cost per write: the pieces' views are gathered into a buffer list the
// writer keeps, behind one chunk header; nothing is rendered or copied per
// stream. Each write is first tried at once, on the strand (one writev; one
// the socket does not take whole is tried once more as its wait begins);
// only what the socket does not take waits for the client, under the
// deadline, and the feed is told first (`SseFeed::waiting_for_client`).
//
// A turn the feed lends with its pieces (`SseFeed::take_turn`: the hub's)
// is a token in the pump's frame: held while those pieces are written, let
// go of before a write waits for the client, handed back to the feed
// (`SseFeed::hand_back_turn`) or let go of just before the next call of the
// feed, and given back whenever the pump ends (its end decided, its write
// failed, cancelled, destroyed), before the last chunk is written.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/deadline.h"
#include "http/sse.h"

namespace jov::http::detail {

struct SseWriterOptions {
  bool chunked = true;      // HTTP/1.1: chunked framing, ended by the last chunk
  bool end_on_stop = true;  // end at the server's stop (else only when the feed ends)
  // The deadlines of the stream's writes (see above); zero: none.
  std::chrono::steady_clock::duration stall{};
  // What the server's stop leaves the stream's writes, and a decided end.
  std::chrono::steady_clock::duration stop_bound{};
  std::string peer;  // the client, for log lines
};

// Why a stream ended; decided once.
enum class SseEnd {
  finished,  // the feed ended
  cut,       // the feed's cut was set
  stopped,   // the server stopped (end_on_stop)
  gone,      // the client went away, or a write failed
  stalled,   // a write moved no byte for the stall period
  forced,    // the connection was closed by force
};

std::string_view sse_end_name(SseEnd end);

struct SseOutcome {
  SseEnd end = SseEnd::finished;
  // What closed the socket, when a deadline or the forced close did:
  // Expiry::stream_stall (always so for `stalled`: no byte moved for
  // `bound`), Expiry::stream_end (the end was decided and the rest did not
  // go out within `bound`) or Expiry::forced; none when the stream ended by
  // itself.
  Expiry closed_by = Expiry::none;
  // The bound that passed: the stall period then in force, or the one the
  // decided end had (the server's stop shortens both).
  std::chrono::steady_clock::duration bound{};
};

class SseWriter : public std::enable_shared_from_this<SseWriter> {
 public:
  // `socket` and `deadline` are the connection's and outlive run().
  SseWriter(boost::asio::ip::tcp::socket& socket, Deadline& deadline, SseFeed feed, SseWriterOptions options);
  ~SseWriter();
  SseWriter(const SseWriter&) = delete;
  SseWriter& operator=(const SseWriter&) = delete;

  // Writes the stream's body (its head is already sent) until the stream
  // ends; once. The feed is released before this returns. When the outcome
  // is anything but a clean `finished`, `cut` or `stopped` the socket may be
  // closed.
  boost::asio::awaitable<SseOutcome> run();

  // The server's stop, as described above. On the strand.
  void stop();
  // The feed's source closed: the bounds of the stop, without deciding the
  // end. On the strand.
  void source_closed();
  // The forced close: closes the socket and ends the stream. On the strand.
  void force();

 private:
  using Clock = std::chrono::steady_clock;

  // Records `why` unless an end is decided; true when this call decided it.
  bool decide(SseEnd why);
  // Re-arms the deadline of the write in progress with the bounds now.
  void rearm();
  // From now on, the stop's bounds (stop(), source_closed()).
  void bound_as_at_stop();
  void watch_client();
  void watch_cut();
  static boost::asio::awaitable<void> pump(std::shared_ptr<SseWriter> self);
  boost::asio::awaitable<WriteOutcome> send(std::vector<boost::asio::const_buffer>& buffers, rt::Turn* turn);

  boost::asio::ip::tcp::socket& socket_;
  Deadline& deadline_;
  SseFeed feed_;
  const SseWriterOptions options_;
  std::optional<SseEnd> end_;
  WriteBounds bounds_;
  WriteProgress progress_;
  Clock::duration end_bound_{};  // the bound end_by was set with
  bool stopping_ = false;  // bound as at the stop
  std::shared_ptr<void> close_watch_;  // the feed's on_close token
  bool idle_ = false;  // the pump waits on its feed
  bool done_ = false;  // run() has returned
  boost::asio::cancellation_signal pump_cancel_;
  boost::asio::cancellation_signal cut_cancel_;
  // What the client sends (nothing, on an event stream) is read here and
  // dropped; shared with the pending read, which may outlive the writer
  // (the socket is the connection's, closed after the writer has gone).
  std::shared_ptr<std::array<char, 1024>> scratch_ = std::make_shared<std::array<char, 1024>>();
};

}  // namespace jov::http::detail
