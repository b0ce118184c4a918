// The line channel over an agent child's standard streams: its input as a
// queue of lines written by one writer task, its output read as lines under
// the protocol's policy, and the tail of its standard error.
//
//   rt::TaskGroup tasks(ex);
//   auto channel = open_channel(std::move(child), policy, tasks);
//   channel->input.try_post(line);           // never waits; refused when full
//   channel->input.post_owed(line, told);    // never waits; an answer owed to the child, bounded in bytes
//   co_await channel->input.write_and_wait(line);   // waits until written
//   LineInput out(std::move(*channel->output), policy);   // read by the peer (peer.h)
//
// A verb's name says whether it waits: try_post and post_owed never wait
// (try_post may be refused for room), write_and_wait waits until the line
// is written. Three kinds of line share one queue, in the order they were
// queued:
// - posted lines (try_post), the owner's own (its requests and
//   notifications): at most `outbound_capacity` of them wait; one more is
//   refused, which closes the input, since a child that lets that many
//   pile up does not read;
// - owed lines (post_owed), the answers the owner owes the child (to its
//   requests) and the lines that follow them: not held to the capacity of
//   posted lines, so the owner never waits to answer, a burst of its
//   answers is not taken for a child that does not read, and it keeps
//   reading while they are written. Their number follows the requests the
//   child made, and their bytes are bounded by the policy's
//   `owed_capacity` (16 MiB): one more is refused, which closes the input
//   ("{peer} sent {n} requests without reading our answers"), since a child
//   that asks that much and reads none of it does not read;
// - a line whose writer waits until it is written (write_and_wait): one per
//   waiting task.
//
// The writer writes each line and a "\n", each within the policy's write
// deadline. A write that fails or runs out of time closes the child's input
// at once: the line it was writing fails with "writing to {peer}: ...", and
// every line still queued and every later one with the policy's
// `input_closed` text (a queued line's Receipt is told so). Every failure
// says whether any of its line reached the child (`Unwritten::untouched`:
// none did when the line was refused, was still queued when the input
// closed, or failed before its first byte went into the pipe, as a write to
// a child that closed its input or has ended does, or when what went out of
// it is still in the pipe with no reader left). close() lets the writer
// write what is queued and then close the input. So a child that stops
// reading frees the owner's waiting tasks within the write deadline, and
// what is queued for it is bounded by what the owner posted and the owed
// lines' bytes.
//
// A line written is told where it went (`Placed::at`, its first byte's
// place among all the bytes written). Before closing the input the writer
// asks the pipe what is still in it (rt::stranded_bytes): once no reader is
// left (the child ended, and nothing else holds its input), the bytes still
// there were never read, so a line placed at or after the first of them
// never reached the child (never_read()), though its write succeeded: an
// agent killed while the line was on its way.
//
// The child's end is watched by a task of its own (rt::ExitWatch): once the
// process has ended, the rest of its process group is killed (a helper it
// left behind in the group cannot hold its output open) and `end` learns how
// it ended, for the owner's messages. The exit is the end of the channel
// whatever still holds the pipes (a helper that left the group, out of
// reach): the output is read for the policy's `exit_settle` more, for what
// the child wrote before it went, then a LineInput given `end` reports the
// end of the output and the stderr drain stops, each closing its pipe. The
// owner still reaps the child.
//
// Ownership: the LineChannel owns the child (killed when it goes); the
// writer, the stderr drain and the exit watch are tasks in the caller's
// group, which must outlive the channel's use. Threads: LineWriter may be
// used from any task (its queue handle and count are behind a mutex held
// only to put a line in, count one taken, or let the queue go; never across
// a wait); a LineInput belongs to one task; the tail and ChildEnd have
// their own mutexes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "core/error.h"
#include "providers/jsonrpc/policy.h"
#include "providers/stderr_tail.h"
#include "rt/channel.h"
#include "rt/lines.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/process.h"
#include "rt/task_group.h"

namespace jov::providers::jsonrpc {

// Why a line was not written, and whether any of it reached the child.
struct Unwritten {
  std::string why;
  bool untouched = true;  // nothing of the line reached the child
};
// Where a written line went: its first byte was byte `at` (from 0) of all
// the writer wrote into the child's input.
struct Placed {
  std::uint64_t at = 0;
};
using Written = std::expected<Placed, Unwritten>;
}  // namespace jov::providers::jsonrpc

// GCC 12 at -O2 reports the move of a Written into rt::Rejected as reading
// an uninitialised Placed: a false positive of its flow analysis through
// std::expected's union (the value is always whole). Silenced for this one
// type's refusals, so the same report elsewhere still stops a release build.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <>
inline jov::rt::SendResult<jov::providers::jsonrpc::Written> jov::rt::hand_back(
    SendStatus status, jov::providers::jsonrpc::Written&& value) {
  return std::unexpected(Rejected<jov::providers::jsonrpc::Written>{status, std::move(value)});
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace jov::providers::jsonrpc {
// A line queued, or why it was not.
using Queued = std::expected<void, Unwritten>;
// Told how one line went, once, from the writer task (or from the thread
// that closes the input while the line still waits): where it was written,
// or the failure's text. Must not wait.
using Receipt = std::move_only_function<void(Written)>;

class LineWriter {
 public:
  struct Outgoing {
    enum class Kind {
      posted,  // a try_post line, held to `outbound_capacity`
      owed,    // a post_owed line, held to `owed_capacity` bytes
      waited,  // a write_and_wait line: one per waiting task
    };
    std::string line;
    Receipt told;  // may be empty: nobody asked
    Kind kind = Kind::waited;
  };

  // A writer over `tx`, whose receiver the writer task reads; `done` is set
  // when that task has closed the child's input.
  LineWriter(const Policy& policy, rt::UnboundedSender<Outgoing> tx, rt::Event done);

  // Queues one of the owner's own lines (without its newline); never waits.
  // Fails with the policy's `input_closed` text once the input is closed,
  // or with "{peer} is not reading its input" when `outbound_capacity`
  // posted lines wait already (the input then closes).
  Queued try_post(std::string line) const;
  // The same, and `told` learns how the line went once it was queued (not
  // when it is refused: the failure is then returned instead).
  Queued try_post(std::string line, Receipt told) const;
  // Queues a line the owner owes the child; never waits, and is not held
  // to the capacity of posted lines. Fails with `input_closed` once the
  // input is closed, or with "{peer} sent {n} requests without reading our
  // answers" when it would take the owed lines waiting past
  // `owed_capacity` bytes (n: the owed lines waiting, this one included;
  // the input then closes). `told` as in try_post().
  Queued post_owed(std::string line, Receipt told) const;
  // The bytes of owed lines waiting now, as counted against `owed_capacity`.
  std::size_t owed_bytes() const;
  // Queues one line and waits until it is written: the write's failure, or
  // `input_closed`.
  boost::asio::awaitable<Written> write_and_wait(std::string line) const;
  // No more lines: the writer closes the input once the queued ones are
  // written. Idempotent; every copy shares it.
  void close() const;
  // Waits until the writer has closed the input.
  boost::asio::awaitable<void> closed() const;
  // The event `closed` waits for (set once the input is closed).
  const rt::Event& done() const;
  // Why the input was closed when a line failed or was refused: that
  // failure's text; nullopt while it is open or when close() closed it.
  std::optional<std::string> failure() const;
  // True when the line placed at `at` (Placed::at) was still whole in the
  // pipe, with no reader left, as the writer closed the input: the child
  // never read any of it. False before the input is closed, and when some
  // process could still read it then.
  bool never_read(std::uint64_t at) const;

  // The writer task's body (open_channel spawns it): writes the lines of
  // `lines`, the receiver of `self`'s queue, to `pipe` and closes it.
  static boost::asio::awaitable<void> run(LineWriter self, boost::asio::writable_pipe pipe,
                                          rt::Receiver<Outgoing> lines);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// How the child ended, once its exit watch has seen it.
class ChildEnd {
 public:
  explicit ChildEnd(const boost::asio::any_io_executor& ex) : seen_(ex), settled_(ex) {}
  // Called once, by the watch: the status, or nullopt when the child could
  // not be watched (reaped by its owner first).
  void set(std::optional<rt::ExitStatus> status);
  std::optional<rt::ExitStatus> status() const;
  // Waits up to `limit` for the watch: how the child ended, or nullopt.
  boost::asio::awaitable<std::optional<rt::ExitStatus>> wait(rt::Duration limit) const;
  // Set by the watch the policy's `exit_settle` after the child ended: what
  // it wrote before it went has been read by then, and its pipes end.
  const rt::Event& settled() const { return settled_; }
  void settle() const { settled_.set(); }

 private:
  rt::Event seen_;
  rt::Event settled_;
  mutable std::mutex mu_;  // guards status_
  std::optional<rt::ExitStatus> status_;
};

struct LineChannel {
  rt::Child child;
  LineWriter input;
  boost::asio::readable_pipe output;    // for one LineInput
  std::shared_ptr<StderrTail> tail;     // the newest stderr lines (policy.stderr_tail)
  rt::Event stderr_done;                // set once stderr has been read to its end (or there is none)
  std::shared_ptr<ChildEnd> end;        // how the child ended, once it has
};

// Starts the writer of `pipe` in `tasks` (when the group takes no more
// tasks, the writer is closed from the start).
LineWriter start_writer(boost::asio::writable_pipe pipe, const Policy& policy, rt::TaskGroup& tasks);

// Takes the child's pipes and starts the writer, the stderr drain and the
// exit watch in `tasks`. Fails with Process and the policy's `no_stdin` / `no_stdout`
// text (the child goes with the error, which kills it).
std::expected<LineChannel, core::ProviderError> open_channel(rt::Child child, const Policy& policy,
                                                             rt::TaskGroup& tasks);

// The child's output as lines under the policy: each line as a view (valid
// until the next call), an over-long line, or the end. Lines read 64 KiB at
// a time; "\n" ends a line (a "\r" before it stays; the peer trims). A line
// that is not valid UTF-8 comes repaired, each ill-formed sequence replaced
// by U+FFFD (base::lossy_utf8). Given the child's end, the output also ends (cleanly,
// with the policy's `output_ended` text) once that end has settled, however
// much is still open.
class LineInput {
 public:
  struct OverLong {};
  struct End {
    bool clean = true;  // the output ended; false: a read failure
    std::string reason;
  };
  using Read = std::variant<std::string_view, OverLong, End>;

  static constexpr std::size_t kReadChunk = 64 * 1024;

  LineInput(boost::asio::readable_pipe pipe, const Policy& policy, std::shared_ptr<const ChildEnd> end = nullptr);

  // After an End, every call is an End again.
  boost::asio::awaitable<Read> next();
  // True when next() completes without reading.
  bool ready() const;

 private:
  boost::asio::awaitable<std::expected<std::string_view, rt::LineError>> read();

  rt::LineReader reader_;
  Policy policy_;
  std::shared_ptr<const ChildEnd> end_;
  std::string repaired_;  // a replaced line, viewed by the last Read
  std::optional<End> ended_;
};

}  // namespace jov::providers::jsonrpc
