#include "http/sse_writer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The pieces and buffers a stream keeps room for between writes: a live
// event's few. A replay's batches are far larger; that room is given back.
void give_back_room(SsePieces& pieces, std::vector<asio::const_buffer>& buffers) {
  constexpr std::size_t kKeptRoom = 16;
  base::clear_keeping_room(pieces, kKeptRoom);
  base::clear_keeping_room(buffers, kKeptRoom + 2);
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

SseWriter::SseWriter(asio::ip::tcp::socket& socket, Deadline& deadline, SseFeed feed, SseWriterOptions options)
    : socket_(socket), deadline_(deadline), feed_(std::move(feed)), options_(std::move(options)) {
  bounds_.stall = options_.stall;
  bounds_.stall_cause = Expiry::stream_stall;
  bounds_.end_cause = Expiry::stream_end;
}

SseWriter::~SseWriter() = default;

bool SseWriter::decide(SseEnd why) {
  if (end_) return false;
  end_ = why;
  if (bounds_.stall > Clock::duration::zero()) {
    end_bound_ = bounds_.stall;
    bounds_.end_by = rt::saturating_add(Clock::now(), bounds_.stall);
    rearm();
  }
  // The pump waits on its feed: the end ends that wait.
  if (idle_) pump_cancel_.emit(asio::cancellation_type::terminal);
  return true;
}

void SseWriter::rearm() {
  if (!progress_.waiting) return;
  Expiry why = Expiry::none;
  const Clock::time_point at = bounds_.due(progress_.progress, why);
  deadline_.expires_at(at, why);
}

void SseWriter::stop() {
  if (done_) return;
  bound_as_at_stop();
  if (options_.end_on_stop) decide(SseEnd::stopped);
}

void SseWriter::source_closed() {
  if (done_) return;
  bound_as_at_stop();
}

void SseWriter::bound_as_at_stop() {
  if (stopping_) return;
  stopping_ = true;
  const Clock::duration bound = options_.stop_bound;
  if (bounds_.stall == Clock::duration::zero() || bound < bounds_.stall) bounds_.stall = bound;
  if (end_) {
    const Clock::time_point by = rt::saturating_add(Clock::now(), bound);
    if (by < bounds_.end_by) {
      bounds_.end_by = by;
      end_bound_ = bound;
    }
  }
  rearm();
}

void SseWriter::force() {
  if (done_) return;
  decide(SseEnd::forced);
  deadline_.close(Expiry::forced);
}

void SseWriter::watch_client() {
  socket_.async_read_some(asio::buffer(*scratch_), [w = weak_from_this(), buffer = scratch_](const error_code& ec,
                                                                                              std::size_t) {
    auto self = w.lock();
    if (!self || self->done_) return;
    // A client sends nothing on an event stream; stray bytes are dropped.
    if (!ec) {
      self->watch_client();
      return;
    }
    // A read ended by the socket's close (a deadline, the forced close) is
    // not the client's doing: the writer learns that from its write.
    if (self->deadline_.why() != Expiry::none || ec == asio::error::operation_aborted) return;
    self->decide(SseEnd::gone);
  });
}

void SseWriter::watch_cut() {
  if (!feed_.cut) return;
  feed_.cut->async_wait(asio::bind_executor(
      socket_.get_executor(),
      asio::bind_cancellation_slot(cut_cancel_.slot(), [w = weak_from_this()](const error_code& ec) {
        auto self = w.lock();
        if (!self || self->done_ || ec) return;
        self->decide(SseEnd::cut);
      })));
}

asio::awaitable<WriteOutcome> SseWriter::send(std::vector<asio::const_buffer>& buffers, rt::Turn* turn) {
  // Most writes fit in the socket's buffer: one non-blocking gathered write
  // sends them without an asynchronous operation and its hops through the
  // scheduler.
  error_code ec;
  const std::size_t sent = socket_.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return WriteOutcome::failed;
  consume_buffers(buffers, sent);
  if (buffers.empty()) co_return WriteOutcome::done;
  if (turn != nullptr) {
    turn->release();
    if (feed_.waiting_for_client) feed_.waiting_for_client();
  }
  co_return co_await write_all(socket_, deadline_, buffers, bounds_, &progress_);
}

asio::awaitable<void> SseWriter::pump(std::shared_ptr<SseWriter> self) {
  static constexpr std::string_view kCrlf = "\r\n";
  SseWriter& w = *self;
  SsePieces pieces;
  std::vector<asio::const_buffer> buffers;
  std::array<char, 24> head{};
  // The feed's turn for the pieces being written: a local of this task, so
  // it goes back whenever the task ends, however it ends.
  rt::Turn turn;
  for (;;) {
    if (w.end_) co_return;
    // The feed gives the turn on itself in its next look, where it can.
    if (turn && w.feed_.hand_back_turn) w.feed_.hand_back_turn(std::move(turn));
    turn.release();
    pieces.clear();
    w.idle_ = true;
    bool more = false;
    std::exception_ptr failure;
    try {
      more = co_await w.feed_.next(pieces);
    } catch (...) {
      failure = std::current_exception();
    }
    w.idle_ = false;
    // A wait the writer ended (its end decided meanwhile) is the end, and so
    // is an end decided as the wait completed: nothing is written after a
    // cut, and the last chunk never goes out in the middle of one. A feed
    // told of the end by the cancellation returns (the hub's subscription
    // fails its wait with an error code, and the feed gives false); one that
    // throws on cancellation instead (a plain Asio wait under
    // use_awaitable) ends the stream all the same, its exception not read.
    if (w.end_) co_return;
    if (failure) std::rethrow_exception(failure);
    if (!more) {
      w.decide(SseEnd::finished);
      co_return;
    }
    if (w.feed_.take_turn) turn = w.feed_.take_turn();
    std::size_t total = 0;
    for (const SsePiece& p : pieces) total += p.text.size();
    if (total == 0) continue;

    buffers.clear();
    if (w.options_.chunked) {
      auto end = fmt::format_to_n(head.data(), head.size(), "{:x}\r\n", total);
      buffers.emplace_back(head.data(), end.size);
    }
    for (const SsePiece& p : pieces) buffers.emplace_back(p.text.data(), p.text.size());
    if (w.options_.chunked) buffers.emplace_back(kCrlf.data(), kCrlf.size());
    const WriteOutcome sent = co_await w.send(buffers, &turn);
    if (sent != WriteOutcome::done) {
      w.decide(w.deadline_.why() == Expiry::stream_stall ? SseEnd::stalled : SseEnd::gone);
      co_return;
    }
    give_back_room(pieces, buffers);
  }
}

asio::awaitable<SseOutcome> SseWriter::run() {
  auto self = shared_from_this();
  watch_client();
  watch_cut();
  if (feed_.on_close) {
    close_watch_ = feed_.on_close([w = weak_from_this(), ex = socket_.get_executor()] {
      asio::post(ex, [w] {
        if (auto self = w.lock()) self->source_closed();
      });
    });
  }
  auto ex = co_await asio::this_coro::executor;
  auto [failure] = co_await asio::co_spawn(
      ex, pump(self), asio::bind_cancellation_slot(pump_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
  // The pump fails only when its feed failed before the stream's end was
  // decided: a fault of the feed, not the end of a stream.
  if (failure)
    base::warn("http: event stream to {} failed: {}", options_.peer, base::exception_text(failure));
  // A pump that failed decided nothing: the stream ends as if finished.
  decide(SseEnd::finished);
  cut_cancel_.emit(asio::cancellation_type::terminal);
  close_watch_.reset();
  feed_ = SseFeed();  // the producer's state goes as soon as the stream ends
  const SseEnd end = *end_;
  const bool clean = end == SseEnd::finished || end == SseEnd::cut || end == SseEnd::stopped;
  if (clean && deadline_.why() == Expiry::none && options_.chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    std::vector<asio::const_buffer> last{asio::buffer(kLastChunk)};
    (void)co_await send(last, nullptr);
  }
  done_ = true;
  SseOutcome outcome{end};
  const Expiry why = deadline_.why();
  if (why == Expiry::stream_stall || why == Expiry::stream_end || why == Expiry::forced) outcome.closed_by = why;
  if (why == Expiry::stream_stall) outcome.bound = bounds_.stall;
  if (why == Expiry::stream_end) outcome.bound = end_bound_;
  co_return outcome;
}

}  // namespace jov::http::detail
