#include "http/deadline.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/time.h"

namespace jov::http::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = Deadline::Clock;

bool cancels_reads(Expiry why) { return why == Expiry::head || why == Expiry::body; }

}  // namespace

// The timer and what its completion needs; shared with the pending wait.
struct Deadline::State {
  explicit State(asio::ip::tcp::socket& s) : socket(&s), timer(s.get_executor()) {}

  asio::ip::tcp::socket* socket;  // null once the Deadline is gone
  asio::steady_timer timer;
  Clock::time_point due = Clock::time_point::max();
  Expiry cause = Expiry::none;
  // The expiry of the pending wait; max: none pending. Its number tells a
  // wait that was superseded (its expiry moved earlier) from the live one.
  Clock::time_point waiting_until = Clock::time_point::max();
  std::uint64_t wait_number = 0;
  Expiry passed = Expiry::none;     // the deadline last armed, once it passed
  Expiry closed_by = Expiry::none;  // the first close

  // Makes sure a wait is pending that fires no later than `due`.
  static void arm(const std::shared_ptr<State>& st) {
    if (st->due == Clock::time_point::max() || st->waiting_until <= st->due) return;
    st->timer.expires_at(st->due);  // cancels the wait pending, if any
    st->waiting_until = st->due;
    st->timer.async_wait([st, number = ++st->wait_number](const error_code&) { fired(st, number); });
  }

  static void fired(const std::shared_ptr<State>& st, std::uint64_t number) {
    if (number != st->wait_number) return;  // superseded
    st->waiting_until = Clock::time_point::max();
    if (st->socket == nullptr || st->due == Clock::time_point::max()) return;
    if (Clock::now() < st->due) {
      arm(st);  // moved later since this wait began
      return;
    }
    st->due = Clock::time_point::max();
    st->passed = st->cause;
    error_code ignored;
    if (cancels_reads(st->cause)) {
      st->socket->cancel(ignored);
    } else {
      if (st->closed_by == Expiry::none) st->closed_by = st->cause;
      st->socket->close(ignored);
    }
  }
};

Deadline::Deadline(asio::ip::tcp::socket& socket) : state_(std::make_shared<State>(socket)) {}

Deadline::~Deadline() {
  state_->socket = nullptr;
  state_->timer.cancel();
}

void Deadline::expires_at(Clock::time_point at, Expiry why) {
  state_->passed = Expiry::none;
  state_->due = at;
  state_->cause = why;
  State::arm(state_);
}

void Deadline::close(Expiry why) {
  if (state_->closed_by == Expiry::none) state_->closed_by = why;
  state_->due = Clock::time_point::max();
  error_code ignored;
  state_->socket->close(ignored);
}

Expiry Deadline::why() const { return state_->closed_by != Expiry::none ? state_->closed_by : state_->passed; }

Clock::time_point WriteBounds::due(Clock::time_point progress, Expiry& why) const {
  Clock::time_point at = Clock::time_point::max();
  why = Expiry::none;
  if (stall > Clock::duration::zero()) {
    at = rt::saturating_add(progress, stall);
    why = stall_cause;
  }
  if (end_by < at) {
    at = end_by;
    why = end_cause;
  }
  return at;
}

void consume_buffers(std::vector<asio::const_buffer>& buffers, std::size_t n) {
  auto sent = buffers.begin();
  while (sent != buffers.end() && n >= sent->size()) {
    n -= sent->size();
    ++sent;
  }
  buffers.erase(buffers.begin(), sent);
  if (n > 0 && !buffers.empty()) buffers.front() += n;
}

asio::awaitable<WriteOutcome> write_all(asio::ip::tcp::socket& socket, Deadline& deadline,
                                        std::vector<asio::const_buffer>& buffers, const WriteBounds& bounds,
                                        WriteProgress* progress) {
  // Most answers fit in the socket's buffer: one gathered write sends them
  // with no asynchronous operation, no timer and no hop through the
  // scheduler.
  error_code ec;
  const std::size_t sent = socket.write_some(buffers, ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return WriteOutcome::failed;
  consume_buffers(buffers, sent);
  if (buffers.empty()) co_return WriteOutcome::done;

  WriteProgress local;
  WriteProgress& p = progress != nullptr ? *progress : local;
  p.waiting = true;
  p.progress = Clock::now();
  auto arm = [&] {
    Expiry why = Expiry::none;
    const Clock::time_point at = bounds.due(p.progress, why);
    deadline.expires_at(at, why);
  };
  arm();
  const Expiry before = deadline.why();
  WriteOutcome outcome = WriteOutcome::done;
  while (!buffers.empty()) {
    auto [write_error, n] = co_await socket.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
    if (write_error) {
      outcome = deadline.why() != before ? WriteOutcome::timed_out : WriteOutcome::failed;
      break;
    }
    consume_buffers(buffers, n);
    // A later deadline only updates a field (see above).
    p.progress = Clock::now();
    arm();
  }
  p.waiting = false;
  deadline.expires_never();
  co_return outcome;
}

}  // namespace jov::http::detail
