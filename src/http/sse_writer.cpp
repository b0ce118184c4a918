#include "http/sse_writer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <fmt/format.h>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/memory.h"
#include "rt/time.h"

namespace jov::http::detail {
namespace {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kSseAwait = asio::as_tuple(asio::use_awaitable);

// Why the stream is ending, as the first helper to see it recorded it.
enum class Why { none, stop, cut, gone, stalled };

// The state the writer's tasks share; they all run on the connection's
// strand, so none of it needs a lock.
struct Shared {
  asio::ip::tcp::socket& socket;
  const rt::TaskGroup& connections;
  SseFeed& feed;
  const SseWriterOptions options;
  Why why = Why::none;
  bool broken = false;  // a write failed: the stream is not at an item boundary
  bool writing = false;
  bool pump_done = false;        // the pump returned by itself (not cancelled)
  bool try_sync = false;         // the socket is non-blocking: writes are tried at once
  Clock::time_point progress{};  // when the current write last moved (or began)
};

// Drops the first `n` bytes of `buffers`.
void consume(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto sent = buffers.begin();
  while (sent != buffers.end() && n >= sent->size()) {
    n -= sent->size();
    ++sent;
  }
  buffers.erase(buffers.begin(), sent);
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

// Sends `buffers` asynchronously; false when the write failed. Never cut
// short by the helpers (only by closing the socket): they record why the
// stream ends, which the pump reads between writes.
asio::awaitable<bool> write_async(Shared& sh, const std::vector<asio::const_buffer>& buffers) {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  sh.writing = true;
  sh.progress = Clock::now();
  std::size_t moved = 0;
  auto note_progress = [&sh, &moved](const error_code& ec, std::size_t done) -> std::size_t {
    if (done != moved) {
      moved = done;
      sh.progress = Clock::now();
    }
    return ec ? 0 : 64 * 1024;
  };
  auto [ec, n] = co_await asio::async_write(sh.socket, buffers, note_progress, kSseAwait);
  sh.writing = false;
  co_await asio::this_coro::reset_cancellation_state();
  co_return !ec;
}

// The pieces and buffers a stream keeps room for between writes: a live
// event's few. A replay's batches are far larger; that room is given back.
void give_back_room(SsePieces& pieces, std::vector<asio::const_buffer>& buffers) {
  constexpr std::size_t kKeptRoom = 16;
  base::clear_keeping_room(pieces, kKeptRoom);
  base::clear_keeping_room(buffers, kKeptRoom + 2);
}

asio::awaitable<void> pump_items(Shared& sh) {
  static constexpr std::string_view kCrlf = "\r\n";
  SsePieces pieces;
  std::vector<asio::const_buffer> buffers;
  std::array<char, 24> head{};
  for (;;) {
    if (sh.why != Why::none) co_return;
    pieces.clear();
    const bool more = co_await sh.feed.next(pieces);
    if (!more) co_return;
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

    // Most writes fit in the socket's buffer: one non-blocking gathered
    // write sends them without an asynchronous operation and its hops
    // through the scheduler. What does not fit goes out asynchronously.
    if (sh.try_sync) {
      error_code ec;
      const std::size_t sent = sh.socket.write_some(buffers, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        sh.broken = true;
        co_return;
      }
      if (sent == whole) {
        give_back_room(pieces, buffers);
        continue;
      }
      consume(buffers, sent);
    }
    if (sh.feed.waiting_for_client) sh.feed.waiting_for_client();
    if (!co_await write_async(sh, buffers)) {
      sh.broken = true;
      co_return;
    }
    give_back_room(pieces, buffers);
  }
}

asio::awaitable<void> pump(Shared& sh) {
  co_await pump_items(sh);
  sh.pump_done = true;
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
        if (!stop_error && sh.connections.stop_requested()) sh.why = Why::stop;
        co_return;
      }
      if (read_error) {
        if (!aborted(read_error)) sh.why = Why::gone;
        co_return;
      }
    } else {
      auto [read_error, n] = co_await sh.socket.async_read_some(asio::buffer(scratch), kSseAwait);
      if (read_error) {
        if (!aborted(read_error)) sh.why = Why::gone;
        co_return;
      }
    }
  }
}

// Waits until cancelled.
asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> cut(Shared& sh) {
  if (!sh.feed.cut) co_return co_await forever();
  co_await sh.feed.cut();
  sh.why = Why::cut;
}

asio::awaitable<void> stall_guard(Shared& sh) {
  const Clock::duration stall = sh.options.stall;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    if (stall <= Clock::duration::zero()) {
      timer.expires_at(Clock::time_point::max());
    } else {
      timer.expires_at(rt::saturating_add(sh.writing ? sh.progress : Clock::now(), stall));
    }
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelled. With no reason recorded and the pump still running, the
      // cancellation came from outside: the connection is being closed by
      // force, and the pump's shielded write must not outlive it.
      if (sh.why == Why::none && !sh.pump_done) {
        error_code ignored;
        sh.socket.close(ignored);
      }
      co_return;
    }
    if (stall > Clock::duration::zero() && sh.writing && Clock::now() - sh.progress >= stall) {
      sh.why = Why::stalled;
      error_code ignored;
      sh.socket.close(ignored);
      co_return;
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

}  // namespace

asio::awaitable<SseEnd> write_sse(asio::ip::tcp::socket& socket, const rt::TaskGroup& connections, SseFeed feed,
                                  SseWriterOptions options) {
  Shared sh{socket, connections, feed, options};
  error_code nb;
  socket.non_blocking(true, nb);
  sh.try_sync = !nb;
  auto ex = co_await asio::this_coro::executor;
  auto group = make_parallel_group(
      asio::co_spawn(ex, pump(sh), asio::deferred), asio::co_spawn(ex, watch(sh), asio::deferred),
      asio::co_spawn(ex, cut(sh), asio::deferred), asio::co_spawn(ex, stall_guard(sh), asio::deferred));
  auto [order, pump_error, watch_error, cut_error, guard_error] =
      co_await std::move(group).async_wait(wait_for_one(), asio::use_awaitable);
  if (sh.why == Why::stalled) co_return SseEnd::stalled;
  if (sh.why == Why::gone || sh.broken) co_return SseEnd::gone;
  if (pump_error && !is_abort(pump_error))
    base::warn("http: event stream to {} failed: {}", options.peer, base::exception_text(pump_error));
  if (options.chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kLastChunk), kSseAwait);
    if (ec) co_return SseEnd::gone;
  }
  co_return SseEnd::finished;
}

}  // namespace jov::http::detail
