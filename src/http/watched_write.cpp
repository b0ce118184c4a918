/*
 * Runs a socket write and a watchdog timer as one parallel group that ends when either finishes,
 * cancelling the other. The write's completion condition stamps the time of every byte moved into
 * the shared Watch. The watchdog reads that stamp at each wake-up to move its deadline later, and
 * closes the socket once the deadline passes, which makes the write fail.
 */
#include "http/watched_write.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rt/time.h"

namespace jov::http::detail {
namespace {

namespace asio = boost::asio;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

struct Watch {
  Clock::duration stall;
  const Clock::time_point* finish_by;
  Clock::time_point progress;  // when the write last moved (or began)
  bool expired = false;

  Clock::time_point due() const {
    Clock::time_point at = finish_by ? *finish_by : Clock::time_point::max();
    // A zero stall leaves only finish_by; with neither, due is time_point::max and the timer waits
    // until the group cancels it.
    if (stall > Clock::duration::zero()) at = std::min(at, rt::saturating_add(progress, stall));
    return at;
  }
};

// Runs until the group cancels it (the write ended) or the deadline passes.
asio::awaitable<void> watchdog(asio::ip::tcp::socket& socket, Watch& w) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const Clock::time_point due = w.due();
    // Checked again after each wake-up, since progress or finish_by may have moved the deadline
    // while the timer slept.
    if (Clock::now() >= due) {
      w.expired = true;
      error_code ignored;
      socket.close(ignored);
      co_return;
    }
    timer.expires_at(due);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // An error here is the group's cancellation, because the write ended first.
    if (ec) co_return;
  }
}

}  // namespace

void consume_buffers(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto sent = buffers.begin();
  // With sizes {3, 5} and n = 4, the first buffer is dropped, n becomes 1, and the second buffer
  // then starts one byte later.
  while (sent != buffers.end() && n >= sent->size()) {
    n -= sent->size();
    ++sent;
  }
  buffers.erase(buffers.begin(), sent);
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

asio::awaitable<WriteOutcome> watched_write(asio::ip::tcp::socket& socket, std::vector<asio::const_buffer>& buffers,
                                            Clock::duration stall, const Clock::time_point* finish_by) {
  Watch w{stall, finish_by, Clock::now()};
  std::size_t moved = 0;
  auto note_progress = [&w, &moved](const error_code& ec, std::size_t done) -> std::size_t {
    if (done != moved) {
      moved = done;
      w.progress = Clock::now();
    }
    // done is cumulative, so any change means bytes moved. Returning zero stops the write on an
    // error; otherwise each step may take up to 64 KiB.
    return ec ? 0 : 64 * 1024;
  };
  auto ex = co_await asio::this_coro::executor;
  auto [order, ec, n, guard_error] =
      co_await make_parallel_group(asio::async_write(socket, buffers, note_progress, asio::deferred),
                                   asio::co_spawn(ex, watchdog(socket, w), asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  // n counts the bytes written even when the write failed or was cut off, so buffers keep only the
  // unsent rest.
  consume_buffers(buffers, n);
  if (w.expired) co_return WriteOutcome::timed_out;
  // A timeout is reported over the failure it causes; only a write that completed first without
  // error counts as done.
  co_return order[0] == 0 && !ec ? WriteOutcome::done : WriteOutcome::failed;
}

}  // namespace jov::http::detail
