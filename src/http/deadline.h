// The deadline of one connection, and the writes it bounds.
//
// A connection has one timer for all its operations, re-armed for each (a
// head read, a body read, a write that waits for its client, a stream's
// end) in the manner of Beast's basic_stream::expires_after. When the
// deadline passes it acts on the socket there and then and records why, in
// the same place: a read's deadline cancels the socket's operations (the
// connection still answers 408), every other one closes the socket. close()
// is the same action taken from outside any operation: the server's stop
// on an idle connection, the forced close at the end of the stop's grace.
// An operation that fails reads why() to tell a deadline from its client.
//
// Cost: the timer is touched only when a deadline moves earlier than the
// wait already pending. A deadline moved later (each request's head read on
// a kept-alive connection, a write that moves) only updates a field; the
// pending wait, when it fires, sees the deadline still ahead and waits
// again. write_all() arms nothing when the socket takes everything at once.
//
// Concurrency: a Deadline belongs to its connection's task and is used on
// that task's strand only (the socket's executor); the timer's completion
// runs there too. The timer and what its completion reads live in a state
// shared with the pending wait, so the Deadline may go while a wait is
// pending (the wait then does nothing). Failures are values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace jov::http::detail {

// Why a connection's deadline acted on its socket.
enum class Expiry : std::uint8_t {
  none,
  head,          // a request head did not arrive in time (reads cancelled)
  body,          // a body read stalled, or the whole came too slowly (reads cancelled)
  write_stall,   // an answer's write moved no byte for the write-stall period
  stream_stall,  // an event stream's write moved no byte for its stall period
  stream_end,    // a stream whose end was decided was not done by its bound
  linger,        // a closing connection's linger time ended
  stopped,       // the server's stop closed an idle or lingering connection
  forced,        // the forced close at the end of the stop's grace
};


class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::ip::tcp::socket& socket);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // From now on the deadline passes at `at` (Clock::time_point::max():
  // never) with `why`: a read's cause (head, body) cancels the socket's
  // operations, any other closes the socket. Replaces the deadline before,
  // and forgets a read's deadline that passed (an operation reads why()
  // before the next one is armed): one that passed as its read completed
  // does not speak for the operations after it.
  void expires_at(Clock::time_point at, Expiry why);
  void expires_never() { expires_at(Clock::time_point::max(), Expiry::none); }

  // Closes the socket now and records `why`, unless a close was recorded
  // already (the first one stays).
  void close(Expiry why);

  // Why the socket was closed (close(), or a deadline that closes), else
  // why the deadline last armed passed; none while it has not.
  Expiry why() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A write that waits for its client is cut off when it has moved no byte
// for `stall` (zero: never) or when `end_by` passes, whichever comes first.
struct WriteBounds {
  Deadline::Clock::duration stall{};
  Expiry stall_cause = Expiry::write_stall;
  Deadline::Clock::time_point end_by = Deadline::Clock::time_point::max();
  Expiry end_cause = Expiry::stream_end;

  // When a write that last moved at `progress` is cut off, and why.
  Deadline::Clock::time_point due(Deadline::Clock::time_point progress, Expiry& why) const;
};

// The state of the write in progress, for an owner that moves its bounds
// while it runs (an event stream whose end is decided, or the server's stop).
struct WriteProgress {
  bool waiting = false;                    // the write waits for its client
  Deadline::Clock::time_point progress{};  // when it last moved
};

enum class WriteOutcome {
  done,       // every byte went out
  failed,     // the write failed (the client went away, the socket closed)
  timed_out,  // its deadline passed, or the socket was closed by force: why() says which
};

// Sends every byte of `buffers` (consumed as they go out). The socket must
// be non-blocking: what it takes at once is written there and then, with
// no deadline armed; only the rest waits, bounded by `bounds` (read again
// whenever the write moves) through the connection's deadline, which is
// left with no deadline when this returns. `progress`, when given, is kept
// up to date for an owner that re-arms the deadline with new bounds.
boost::asio::awaitable<WriteOutcome> write_all(boost::asio::ip::tcp::socket& socket, Deadline& deadline,
                                               std::vector<boost::asio::const_buffer>& buffers,
                                               const WriteBounds& bounds, WriteProgress* progress = nullptr);

// Drops the first `n` bytes of `buffers`.
void consume_buffers(std::vector<boost::asio::const_buffer>& buffers, std::size_t n);

}  // namespace jov::http::detail
