#include "http/sse_writer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <fmt/format.h>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/memory.h"
#include "http/watched_write.h"
#include "rt/time.h"

namespace jov::http::detail {
namespace {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kSseAwait = asio::as_tuple(asio::use_awaitable);

// The stream's end: why, decided once, and from then on the time by which
// the stream must be done.
class Ending {
 public:
  explicit Ending(Clock::duration stall) : stall_(stall) {}

  // Records `why` unless an end is decided already; true when this call
  // decided it.
  bool decide(SseEnd why) {
    if (why_) return false;
    why_ = why;
    if (stall_ > Clock::duration::zero()) finish_by_ = rt::saturating_add(Clock::now(), stall_);
    return true;
  }
  bool decided() const { return why_.has_value(); }
  SseEnd why() const { return why_.value_or(SseEnd::forced); }
  // Clock::time_point::max() until decided (or with no stall period).
  const Clock::time_point& finish_by() const { return finish_by_; }

 private:
  const Clock::duration stall_;
  std::optional<SseEnd> why_;
  Clock::time_point finish_by_ = Clock::time_point::max();
};

// The state the writer's tasks share; they all run on the connection's
// strand, so none of it needs a lock.
struct Shared {
  asio::ip::tcp::socket& socket;
  const rt::TaskGroup& connections;
  SseFeed& feed;
  const SseWriterOptions options;
  Ending ending{options.stall};
  bool cut_off = false;   // a write's deadline passed: the socket is closed
  bool try_sync = false;  // the socket is non-blocking: writes are tried at once

  void close() {
    error_code ignored;
    socket.close(ignored);
  }
  // A helper cancelled with no end decided was cancelled from outside: the
  // connection is closed by force, and a shielded write must not outlive it.
  void cancelled_from_outside() {
    if (ending.decide(SseEnd::forced)) close();
  }
};

// Sends `buffers` asynchronously under the stream's deadlines; false when
// the write failed or was cut off. Not cut short by the stream's end being
// decided (so that it ends at an item boundary): only by its deadline or a
// closed socket.
asio::awaitable<bool> write_async(Shared& sh, std::vector<asio::const_buffer>& buffers) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const WriteOutcome outcome = co_await watched_write(sh.socket, buffers, sh.options.stall, &sh.ending.finish_by());
  co_await asio::this_coro::reset_cancellation_state();
  if (outcome == WriteOutcome::timed_out) {
    sh.ending.decide(SseEnd::stalled);
    sh.cut_off = true;
  }
  co_return outcome == WriteOutcome::done;
}

// Sends `buffers`: at once what the socket takes, the rest asynchronously
// (first letting go of the feed's `turn` and telling the feed, with
// `tell_feed`).
asio::awaitable<bool> send(Shared& sh, std::vector<asio::const_buffer>& buffers, std::size_t whole,
                           rt::Turn* turn = nullptr, bool tell_feed = true) {
  // Most writes fit in the socket's buffer: one non-blocking gathered write
  // sends them without an asynchronous operation and its hops through the
  // scheduler.
  if (sh.try_sync) {
    error_code ec;
    const std::size_t sent = sh.socket.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    if (sent == whole) co_return true;
    consume_buffers(buffers, sent);
  }
  if (turn != nullptr) turn->release();
  if (tell_feed && sh.feed.waiting_for_client) sh.feed.waiting_for_client();
  co_return co_await write_async(sh, buffers);
}

// The pieces and buffers a stream keeps room for between writes: a live
// event's few. A replay's batches are far larger; that room is given back.
void give_back_room(SsePieces& pieces, std::vector<asio::const_buffer>& buffers) {
  constexpr std::size_t kKeptRoom = 16;
  base::clear_keeping_room(pieces, kKeptRoom);
  base::clear_keeping_room(buffers, kKeptRoom + 2);
}

asio::awaitable<void> pump(Shared& sh) {
  static constexpr std::string_view kCrlf = "\r\n";
  SsePieces pieces;
  std::vector<asio::const_buffer> buffers;
  std::array<char, 24> head{};
  // The feed's turn for the pieces being written: a local of this task, so
  // it goes back whenever the task ends, however it ends.
  rt::Turn turn;
  for (;;) {
    // Decided while the last write went out (which the write's shield kept
    // from cancelling this task); the turn goes back with the frame.
    if (sh.ending.decided()) co_return;
    // The feed gives the turn on itself in its next look, where it can.
    if (turn && sh.feed.hand_back_turn) sh.feed.hand_back_turn(std::move(turn));
    turn.release();
    pieces.clear();
    if (!co_await sh.feed.next(pieces)) {
      sh.ending.decide(SseEnd::finished);
      co_return;
    }
    if (sh.feed.take_turn) turn = sh.feed.take_turn();
    std::size_t total = 0;
    for (const SsePiece& p : pieces) total += p.text.size();
    if (total == 0) continue;

    buffers.clear();
    std::size_t whole = total;
    if (sh.options.chunked) {
      auto end = fmt::format_to_n(head.data(), head.size(), "{:x}\r\n", total);
      buffers.emplace_back(head.data(), end.size);
      whole += end.size + kCrlf.size();
    }
    for (const SsePiece& p : pieces) buffers.emplace_back(p.text.data(), p.text.size());
    if (sh.options.chunked) buffers.emplace_back(kCrlf.data(), kCrlf.size());
    if (!co_await send(sh, buffers, whole, &turn)) {
      sh.ending.decide(SseEnd::gone);
      co_return;
    }
    give_back_room(pieces, buffers);
  }
}

bool aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

asio::awaitable<void> watch(Shared& sh) {
  // A client sends nothing on an event stream; stray bytes are dropped.
  std::array<char, 1024> scratch;
  for (;;) {
    if (sh.options.end_on_stop) {
      auto ex = co_await asio::this_coro::executor;
      auto [order, read_error, n, stop_error] =
          co_await make_parallel_group(sh.socket.async_read_some(asio::buffer(scratch), asio::deferred),
                                       asio::co_spawn(ex, sh.connections.stopping(), asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      if (order[0] == 1) {
        // The stop request ends the wait without an error; an error is this
        // task being cancelled.
        if (!stop_error && sh.connections.stop_requested()) {
          sh.ending.decide(SseEnd::stopped);
        } else {
          sh.cancelled_from_outside();
        }
        co_return;
      }
      if (read_error) {
        if (aborted(read_error)) {
          sh.cancelled_from_outside();
        } else {
          sh.ending.decide(SseEnd::gone);
        }
        co_return;
      }
    } else {
      auto [read_error, n] = co_await sh.socket.async_read_some(asio::buffer(scratch), kSseAwait);
      if (read_error) {
        if (aborted(read_error)) {
          sh.cancelled_from_outside();
        } else {
          sh.ending.decide(SseEnd::gone);
        }
        co_return;
      }
    }
  }
}

bool is_abort(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    return aborted(x.code());
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> cut(Shared& sh) {
  std::exception_ptr failure;
  try {
    if (sh.feed.cut) {
      co_await sh.feed.cut();
    } else {
      // Waits until cancelled.
      asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (is_abort(failure)) {
    sh.cancelled_from_outside();
    co_return;
  }
  if (failure) std::rethrow_exception(failure);
  sh.ending.decide(SseEnd::cut);
}

}  // namespace

std::string_view sse_end_name(SseEnd end) {
  switch (end) {
    case SseEnd::finished:
      return "finished";
    case SseEnd::cut:
      return "cut";
    case SseEnd::stopped:
      return "stopped";
    case SseEnd::gone:
      return "gone";
    case SseEnd::stalled:
      return "stalled";
    case SseEnd::forced:
      return "forced";
  }
  return "?";
}

asio::awaitable<SseOutcome> write_sse(asio::ip::tcp::socket& socket, const rt::TaskGroup& connections, SseFeed feed,
                                      SseWriterOptions options) {
  Shared sh{socket, connections, feed, options};
  error_code nb;
  socket.non_blocking(true, nb);
  sh.try_sync = !nb;
  auto ex = co_await asio::this_coro::executor;
  auto group = make_parallel_group(asio::co_spawn(ex, pump(sh), asio::deferred),
                                   asio::co_spawn(ex, watch(sh), asio::deferred),
                                   asio::co_spawn(ex, cut(sh), asio::deferred));
  auto [order, pump_error, watch_error, cut_error] =
      co_await std::move(group).async_wait(wait_for_one(), asio::use_awaitable);
  if (pump_error && !is_abort(pump_error))
    base::warn("http: event stream to {} failed: {}", options.peer, base::exception_text(pump_error));
  if (cut_error && !is_abort(cut_error))
    base::warn("http: event stream to {} failed: {}", options.peer, base::exception_text(cut_error));
  // A task that failed decided nothing: the stream ends as if finished.
  sh.ending.decide(SseEnd::finished);
  const SseEnd end = sh.ending.why();
  const bool clean = end == SseEnd::finished || end == SseEnd::cut || end == SseEnd::stopped;
  if (clean && !sh.cut_off && options.chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    std::vector<asio::const_buffer> last{asio::buffer(kLastChunk)};
    co_await send(sh, last, kLastChunk.size(), nullptr, false);
  }
  co_return SseOutcome{end, sh.cut_off};
}

}  // namespace jov::http::detail
