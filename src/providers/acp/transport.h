// The line transport of an ACP agent: its stdin and stdout as two queues of
// text lines, and a short tail of its stderr.
//
//   rt::TaskGroup tasks(ex);
//   auto transport = line_transport(std::move(child), tasks);
//   transport->sink.send(R"({"jsonrpc":"2.0",...})");     // never waits
//   auto item = co_await transport->stream.recv();        // line, read error, or end
//
// Three tasks, spawned into the caller's group, move the bytes:
// - the writer takes lines from the sink's queue and writes each with one
//   "\n"; when the queue closes (every LineSink copy is gone) or a write
//   fails it closes the child's stdin, ends, and sets `writer_done`; later
//   sends fail with "ACP agent stdin closed".
// - the reader splits stdout into lines ("\n", and a "\r" before it,
//   removed; a last unterminated line still comes; no length limit). A line
//   that is not valid UTF-8 is a read error; a read error is queued and ends
//   the stream; the end of output ends it cleanly.
// - the stderr drain keeps the last 20 non-blank lines, each cut to 512
//   characters (kAcpStderrTail, providers/stderr_tail.h), read and cleaned
//   by `drain_stderr_lines` (providers/stderr_lines.h): lines over 64 KiB
//   are skipped unbuffered, bad bytes become U+FFFD, terminal control
//   sequences are removed, and it never stops before the end of stderr (a
//   drain that stopped would leave the agent to die of SIGPIPE on its next
//   log line).
//
// Ownership: the LineTransport owns the child; the group owns the tasks.
// Threads: LineSink may be used from any thread (a mutex guards its queue
// handle); the stream has one consumer; the tail has its own mutex, held
// only to append or to copy.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "providers/process.h"
#include "providers/stderr_tail.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/task_group.h"

namespace jov::providers::acp {

// One item of the incoming stream: a line, or the text of a read error.
using LineItem = std::expected<std::string, std::string>;
using LineStream = rt::Receiver<LineItem>;

class LineSink {
 public:
  explicit LineSink(rt::UnboundedSender<std::string> tx) : st_(std::make_shared<State>(std::move(tx))) {}

  // Queues one message (without its newline) for the writer; fails with
  // "ACP agent stdin closed" once the writer has ended or the sink closed.
  std::expected<void, std::string> send(std::string line) const;
  // Drops this sink's hold on the queue (every copy shares it): the writer
  // then closes the child's stdin once the queued lines are written.
  void close() const;

 private:
  struct State {
    explicit State(rt::UnboundedSender<std::string> t) : tx(std::move(t)) {}
    std::mutex mu;
    std::optional<rt::UnboundedSender<std::string>> tx;
  };
  std::shared_ptr<State> st_;
};

struct LineTransport {
  ChildProcess child;
  LineSink sink;
  LineStream stream;
  std::shared_ptr<StderrTail> tail;
  rt::Event writer_done;  // set when the writer has closed the child's stdin
};

// Takes the child's pipes and starts the three tasks in `tasks`. Fails with
// Process "ACP agent stdin unavailable" / "ACP agent stdout unavailable"
// (the child is killed with the returned error's owner, i.e. at once).
std::expected<LineTransport, core::ProviderError> line_transport(ChildProcess child, rt::TaskGroup& tasks);

}  // namespace jov::providers::acp
