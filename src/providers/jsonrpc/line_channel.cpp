#include "providers/jsonrpc/line_channel.h"

#include <functional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "providers/stderr_lines.h"
#include "rt/pipe_unread.h"
#include "rt/timeout.h"

namespace jov::providers::jsonrpc {

namespace asio = boost::asio;

struct LineWriter::State {
  State(const Policy& p, rt::UnboundedSender<Outgoing> sender, rt::Event d)
      : policy(p), tx(std::move(sender)), done(std::move(d)) {}

  Policy policy;
  std::mutex mu;  // guards tx, posted, owed_lines, owed_bytes, broken, failure and taken
  // Gone once the input is closed or closing: by close(), or when a line
  // was refused or failed (then nothing more may be written).
  std::optional<rt::UnboundedSender<Outgoing>> tx;
  // Posted lines queued and not yet taken by the writer: at most
  // `outbound_capacity`. Owed lines and lines whose writer waits are not
  // counted (see the header).
  std::size_t posted = 0;
  // Owed lines queued and not yet taken by the writer, and their bytes as
  // counted against `owed_capacity`.
  std::size_t owed_lines = 0;
  std::size_t owed_bytes = 0;
  bool broken = false;  // a line was refused or failed: the writer writes no more
  std::optional<std::string> failure;  // that line's failure
  // The bytes the child took from its input, once the writer has closed it
  // with no reader left; nullopt before, or when some process could still
  // read what was left.
  std::optional<std::uint64_t> taken;
  rt::Event done;

  Unwritten closed_text() const { return Unwritten{std::string(policy.input_closed), true}; }
  // What an owed line counts against `owed_capacity`: its bytes and its
  // queue entry.
  static std::size_t owed_size(const Outgoing& item) { return item.line.size() + sizeof(Outgoing); }
  // Lets go of the queue; `why` when a line broke it. Called with `mu` held.
  void shut_locked(std::optional<std::string> why, std::optional<rt::UnboundedSender<Outgoing>>& gone) {
    gone.swap(tx);
    if (why && !broken) {
      broken = true;
      failure = std::move(why);
    }
  }
  void shut(std::optional<std::string> why) {
    std::optional<rt::UnboundedSender<Outgoing>> gone;  // dropped after the lock
    std::lock_guard lock(mu);
    shut_locked(std::move(why), gone);
  }
  // Queues one line; a posted one only while fewer than the capacity
  // wait, an owed one only while the owed bytes stay within theirs.
  Queued put(Outgoing item) {
    std::optional<rt::UnboundedSender<Outgoing>> gone;  // dropped after the lock
    std::lock_guard lock(mu);
    if (!tx) return std::unexpected(closed_text());
    std::optional<std::string> refused;
    if (item.kind == Outgoing::Kind::posted && posted >= policy.outbound_capacity) {
      refused = fmt::format("{} is not reading its input", policy.peer);
    }
    const std::size_t size = item.kind == Outgoing::Kind::owed ? owed_size(item) : 0;
    if (item.kind == Outgoing::Kind::owed && owed_bytes + size > policy.owed_capacity) {
      refused = fmt::format("{} sent {} requests without reading our answers", policy.peer, owed_lines + 1);
    }
    if (refused) {
      // The child stopped reading: the line is dropped, so nothing may follow it.
      shut_locked(*refused, gone);
      return std::unexpected(Unwritten{std::move(*refused), true});
    }
    const Outgoing::Kind kind = item.kind;
    if (!tx->send(std::move(item))) return std::unexpected(closed_text());
    if (kind == Outgoing::Kind::posted) ++posted;
    if (kind == Outgoing::Kind::owed) {
      ++owed_lines;
      owed_bytes += size;
    }
    return {};
  }
  // The writer took `item` from the queue: true when it may write it.
  bool took(const Outgoing& item) {
    std::lock_guard lock(mu);
    if (item.kind == Outgoing::Kind::posted) --posted;
    if (item.kind == Outgoing::Kind::owed) {
      --owed_lines;
      owed_bytes -= owed_size(item);
    }
    return !broken;
  }
};

namespace {

// Sets the event when the task ends, however it ends.
struct SetOnExit {
  rt::Event event;
  ~SetOnExit() { event.set(); }
};

void tell(LineWriter::Outgoing& item, Written result) {
  if (item.told) std::exchange(item.told, nullptr)(std::move(result));
}

// The bytes of the `total` written into `pipe` that its reader took, when
// no reader is left to take more; nullopt while one may.
std::optional<std::uint64_t> taken_from(asio::writable_pipe& pipe, std::uint64_t total) {
  const auto left = rt::stranded_bytes(pipe.native_handle());
  if (!left) return std::nullopt;
  return total > *left ? total - *left : 0;
}

// Reads stderr to its end, or until the child's end has settled.
asio::awaitable<void> drain_stderr(asio::readable_pipe pipe, std::shared_ptr<StderrTail> tail, rt::Event done,
                                   std::shared_ptr<const ChildEnd> end) {
  SetOnExit mark{std::move(done)};
  std::function<void(std::string)> push = [tail](std::string line) { tail->push(line); };
  (void)co_await rt::until(end->settled(), drain_stderr_lines(std::move(pipe), std::move(push)));
}

asio::awaitable<void> watch_exit(rt::ExitWatch watch, std::shared_ptr<ChildEnd> end, rt::Duration settle) {
  auto ended = co_await watch.ended();
  end->set(ended ? std::optional<rt::ExitStatus>(*ended) : std::nullopt);
  // Not watched: the owner reaped the child, and is ending the channel itself.
  if (!ended) co_return;
  co_await rt::sleep_for(settle);
  end->settle();
}

}  // namespace

void ChildEnd::set(std::optional<rt::ExitStatus> status) {
  {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  seen_.set();
}

std::optional<rt::ExitStatus> ChildEnd::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

asio::awaitable<std::optional<rt::ExitStatus>> ChildEnd::wait(rt::Duration limit) const {
  (void)co_await rt::timeout(limit, seen_.wait());
  co_return status();
}

asio::awaitable<void> LineWriter::run(LineWriter self, asio::writable_pipe pipe, rt::Receiver<Outgoing> lines) {
  const std::shared_ptr<State>& st = self.st_;
  SetOnExit mark{st->done};
  const Policy& p = st->policy;
  std::uint64_t total = 0;  // the bytes written into the pipe
  for (;;) {
    std::optional<Outgoing> item = co_await lines.recv();
    if (!item) break;
    if (!st->took(*item)) {
      tell(*item, std::unexpected(st->closed_text()));
      break;
    }
    const std::uint64_t at = total;
    std::size_t sent = 0;
    auto written = co_await rt::timeout(p.write_deadline, rt::write_line(pipe, item->line, &sent));
    total += sent;
    if (written && *written) {
      tell(*item, Placed{at});
      continue;
    }
    // Part of the line may have gone out: nothing more can follow it. The
    // input is marked broken before the line's writer hears of it. What
    // went out reached nobody when it is all still in the pipe and the
    // reader has gone (the child ended in the middle of the line).
    std::string why = written ? fmt::format("writing to {}: {}", p.peer, os_error_text(written->error()))
                              : fmt::format("writing to {}: timed out after {}", p.peer, compact_duration(p.write_deadline));
    const auto taken = sent == 0 ? std::nullopt : taken_from(pipe, total);
    st->shut(why);
    tell(*item, std::unexpected(Unwritten{std::move(why), sent == 0 || (taken && *taken <= at)}));
    break;
  }
  // Lines still queued are told the input closed.
  while (auto rest = lines.try_recv()) tell(*rest, std::unexpected(st->closed_text()));
  // Asked before the close: the pipe's content goes with its last write end.
  const auto taken = taken_from(pipe, total);
  {
    std::lock_guard lock(st->mu);
    st->taken = taken;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

LineWriter::LineWriter(const Policy& policy, rt::UnboundedSender<Outgoing> tx, rt::Event done)
    : st_(std::make_shared<State>(policy, std::move(tx), std::move(done))) {}

Queued LineWriter::try_post(std::string line) const { return try_post(std::move(line), nullptr); }

Queued LineWriter::try_post(std::string line, Receipt told) const {
  return st_->put(Outgoing{std::move(line), std::move(told), Outgoing::Kind::posted});
}

Queued LineWriter::post_owed(std::string line, Receipt told) const {
  return st_->put(Outgoing{std::move(line), std::move(told), Outgoing::Kind::owed});
}

std::size_t LineWriter::owed_bytes() const {
  std::lock_guard lock(st_->mu);
  return st_->owed_bytes;
}

// GCC 12 at -O2 reports the move of a Written inlined into the Receipt as
// reading an uninitialised Placed (a false positive of its flow analysis
// through std::expected's union; rt/channel.h says the same).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
asio::awaitable<Written> LineWriter::write_and_wait(std::string line) const {
  auto ex = co_await asio::this_coro::executor;
  auto slot = rt::oneshot<Written>(ex);
  Receipt told = [done = std::move(slot.first)](Written w) mutable { (void)std::move(done).send(std::move(w)); };
  if (auto queued = st_->put(Outgoing{std::move(line), std::move(told), Outgoing::Kind::waited}); !queued) {
    co_return std::unexpected(std::move(queued.error()));
  }
  auto result = co_await slot.second.recv();
  if (!result) co_return std::unexpected(st_->closed_text());
  co_return std::move(*result);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void LineWriter::close() const { st_->shut(std::nullopt); }

std::optional<std::string> LineWriter::failure() const {
  std::lock_guard lock(st_->mu);
  return st_->failure;
}

bool LineWriter::never_read(std::uint64_t at) const {
  std::lock_guard lock(st_->mu);
  return st_->taken && *st_->taken <= at;
}

asio::awaitable<void> LineWriter::closed() const { co_await st_->done.wait(); }

const rt::Event& LineWriter::done() const { return st_->done; }

LineWriter start_writer(asio::writable_pipe pipe, const Policy& policy, rt::TaskGroup& tasks) {
  const auto ex = pipe.get_executor();
  auto [tx, rx] = rt::unbounded_channel<LineWriter::Outgoing>(ex);
  rt::Event written(ex);
  LineWriter writer(policy, std::move(tx), written);
  if (!tasks.spawn(LineWriter::run(writer, std::move(pipe), std::move(rx)), fmt::format("{} writer", policy.peer))) {
    writer.close();
    written.set();
  }
  return writer;
}

std::expected<LineChannel, core::ProviderError> open_channel(rt::Child child, const Policy& policy,
                                                             rt::TaskGroup& tasks) {
  auto in = child.take_stdin();
  if (!in) return std::unexpected(core::ProviderError::process(std::string(policy.no_stdin)));
  auto out = child.take_stdout();
  if (!out) return std::unexpected(core::ProviderError::process(std::string(policy.no_stdout)));
  const auto ex = in->get_executor();
  LineWriter writer = start_writer(std::move(*in), policy, tasks);
  auto tail = std::make_shared<StderrTail>(policy.stderr_tail);
  auto end = std::make_shared<ChildEnd>(ex);
  rt::Event drained(ex);
  if (auto err = child.take_stderr()) {
    if (!tasks.spawn(drain_stderr(std::move(*err), tail, drained, end), fmt::format("{} stderr", policy.peer))) {
      drained.set();
    }
  } else {
    drained.set();
  }
  if (!tasks.spawn(watch_exit(child.watch_exit(), end, policy.exit_settle), fmt::format("{} exit watch", policy.peer))) {
    end->set(std::nullopt);
  }
  return LineChannel{std::move(child), std::move(writer), std::move(*out), std::move(tail), std::move(drained),
                     std::move(end)};
}

LineInput::LineInput(asio::readable_pipe pipe, const Policy& policy, std::shared_ptr<const ChildEnd> end)
    : reader_(std::move(pipe), policy.max_line == kNoLineLimit ? kNoLineLimit : policy.max_line - 1, kReadChunk),
      policy_(policy),
      end_(std::move(end)) {}

bool LineInput::ready() const { return ended_.has_value() || reader_.ready(); }

asio::awaitable<std::expected<std::string_view, rt::LineError>> LineInput::read() {
  // A line in hand is read whatever else holds; a read cut short by the
  // settled end took nothing (the reader keeps what it had read).
  if (!end_ || reader_.ready()) co_return co_await reader_.next_view();
  auto line = co_await rt::until(end_->settled(), reader_.next_view());
  if (!line) co_return std::unexpected(rt::LineError{rt::LineError::Kind::end_of_stream, {}});
  co_return *line;
}

asio::awaitable<LineInput::Read> LineInput::next() {
  if (ended_) co_return *ended_;
  auto line = co_await read();
  if (!line) {
    switch (line.error().kind) {
      case rt::LineError::Kind::too_long:
        co_return OverLong{};
      case rt::LineError::Kind::end_of_stream:
        ended_ = End{true, std::string(policy_.output_ended)};
        break;
      case rt::LineError::Kind::io:
        ended_ = End{false, policy_.read_failed(line.error().error)};
        break;
    }
    co_return *ended_;
  }
  if (base::is_valid_utf8(*line)) co_return *line;
  repaired_ = base::lossy_utf8(*line);
  co_return std::string_view(repaired_);
}

}  // namespace jov::providers::jsonrpc
