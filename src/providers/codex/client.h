// Connection: the client side of the JSON-RPC conversation with one Codex
// app-server child over its standard input and output, on the shared
// JSON-RPC layer (providers/jsonrpc/) with the Codex policy, kCodexPolicy.
//
//   auto started = co_await Connection::spawn_child(ex, "codex", {"app-server", "--stdio"}, cwd);
//   auto& [conn, inbound] = *started;
//   auto result = co_await conn->request_timeout("initialize", params, 30s);
//   while (auto item = co_await inbound.recv()) { ... }   // notifications, server requests
//
// The peer's reader (jsonrpc/peer.h) reads the child's stdout 64 KiB at a
// time and queues every frame for the owner as an Inbound item (queue of
// 1024; the reader waits for room), a burst at a time (at most 256 at once).
// The answer to a call (call()) is one of those items, in its place; the
// answer to an awaited request (request(), request_timeout()) goes straight
// to it once the frames before it were queued. Since the reader stops while
// the queue is full, a request is awaited only where nothing needs the
// queue read (the handshake, before the session's loop starts); the
// session's loop, which reads the queue, makes calls and never waits for an
// answer. When the output ends every pending request fails
// with RpcError -32000 "codex app-server connection closed", then
// Inbound::Closed {reason} is queued as the last item. The child's last
// standard-error lines are kept (kCodexStderrTail, providers/stderr_tail.h:
// at most 40 lines of at most 512 bytes, 4096 bytes together) for failure
// messages.
//
// The Codex policy: frames sorted by `classify_frame` (protocol.h: a
// request's id an integer); a line over 4 MiB (with its newline) is skipped without being
// buffered whole and reported as Inbound::Malformed "<frame exceeded size
// limit>"; invalid UTF-8 is replaced by U+FFFD, and so is half of a
// character escaped alone, except at the edges of a delta, where the
// session joins it with its other half (providers/split_chars.h); a line
// that is no frame, or an answer to no request the connection made, becomes
// Inbound::Malformed with a 200-character preview and the reason
// (jsonrpc/peer.h). Writes go one
// line at a time, in the order asked, each bounded by 30 s; a write that
// runs out of time is a transport failure and closes the child's input (a
// partial line may have gone out), so a child that stops reading cannot
// freeze its owner. The session's own lines (calls, answers) are queued,
// never awaited until written, and its answers never wait for room (at
// most 16 MiB of them wait: one more closes the input); their late
// failures come on call_failures(), saying whether any of the line went
// out (jsonrpc::CallFailed::unsent).
//
// Ownership and threads: the owner holds the Connection and uses it from one
// task (its strand); the reader, writer and stderr tasks belong to the
// connection's own task group. Destroying the connection aborts them,
// closes the child's input and kills and reaps the child.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "json/value.h"
#include "providers/codex/protocol.h"
#include "providers/jsonrpc/error.h"
#include "providers/jsonrpc/line_channel.h"
#include "providers/jsonrpc/peer.h"
#include "providers/jsonrpc/policy.h"
#include "providers/stderr_tail.h"
#include "rt/channel.h"
#include "rt/task_group.h"
#include "rt/time.h"

namespace jov::providers::codex {

inline constexpr std::size_t kInboundCapacity = 1024;
// Frames the reader queues in one hand-over at most.
inline constexpr std::size_t kInboundBatch = 256;
// The longest line read, counted with its newline.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
inline constexpr rt::Duration kDefaultRequestTimeout = std::chrono::seconds(30);
inline constexpr rt::Duration kWriteTimeout = std::chrono::seconds(30);

// "30s", "2.5s", "500ms": how request timeouts appear in messages.
using jsonrpc::compact_duration;
// "{description} (os error {number})".
using jsonrpc::os_error_text;

// classify_frame's reading of one line as a frame of the shared layer.
std::optional<jsonrpc::Message> classify_codex_frame(json::Value value);
// The "delta" text of an "item/agentMessage/delta" or
// "item/reasoning/summaryTextDelta" line: the pieces of the reply and of
// its reasoning, whose split characters the session joins.
std::string* codex_stream_text(json::Value& line);
// "reading codex app-server stdout: {os error}".
std::string codex_read_failed(const std::error_code& ec);

inline constexpr jsonrpc::Policy kCodexPolicy{
    .peer = "codex app-server",
    .classify = &classify_codex_frame,
    .answers = jsonrpc::Policy::Answers::on_read,
    .max_line = kMaxFrameBytes,
    .stream_text = &codex_stream_text,
    .inbound_capacity = kInboundCapacity,
    .inbound_batch = kInboundBatch,
    .outbound_capacity = 1024,
    .write_deadline = kWriteTimeout,
    .stderr_tail = kCodexStderrTail,
    .no_stdin = "child stdin was not piped",
    .no_stdout = "child stdout was not piped",
    .input_closed = "provider stdin is closed",
    .output_ended = "codex app-server closed its stdout",
    .read_failed = &codex_read_failed,
    .closed_code = -32000,
    .closed_message = "codex app-server connection closed",
};

// The shared layer's error as the Codex session reads it: an error answer
// and the end of the connection are Rpc, the rest Transport with its text.
RequestError request_error(jsonrpc::Error error);

class Connection {
 public:
  struct Started;

  // Starts `program` with `args` in `cwd` (no extra environment) and the
  // reader, writer, stderr and exit-watch tasks, each line written within
  // `write_deadline`. Fails with Process "spawning {program}: {os error}",
  // "spawning {program} ({origin}): {os error}" when `origin` says what chose
  // the program (or "child stdin/stdout was not piped").
  static boost::asio::awaitable<std::expected<Started, core::ProviderError>> spawn_child(
      boost::asio::any_io_executor ex, std::string program, std::vector<std::string> args, std::filesystem::path cwd,
      std::string origin = {}, rt::Duration write_deadline = kWriteTimeout);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  boost::asio::awaitable<std::expected<json::Value, RequestError>> request(std::string method, json::Value params);
  // The response's result (null when it has none), or: Rpc for an error
  // response or the end of the connection; Transport "timed out after {}
  // waiting for {method}" (the clock starts once the line is written; a
  // Deadline), or the write failure.
  boost::asio::awaitable<std::expected<json::Value, RequestError>> request_timeout(std::string method,
                                                                                   json::Value params,
                                                                                   rt::Duration timeout);
  // Starts a call (jsonrpc/peer.h): the request's line is queued without
  // waiting and its answer comes as an inbound::Response with this id among
  // the inbound items, in its place; a line that could not be written comes
  // on call_failures(). The caller watches the deadline and ends the call
  // (end_call) once answered or given up. Fails at once with Rpc (the
  // connection ended) or Transport (the line was refused).
  std::expected<std::int64_t, RequestError> call(std::string_view method, const json::Value& params);
  void end_call(std::int64_t id);
  // The calls whose line could not be written, with the write error; for
  // the connection's one owner to select on.
  rt::Receiver<jsonrpc::CallFailed>& call_failures() { return *failures_rx_; }

  boost::asio::awaitable<std::expected<void, std::string>> notify(std::string method,
                                                                  std::optional<json::Value> params);
  // The answers owed to the app-server's requests: queued without waiting
  // and never refused for room (jsonrpc::Peer::post_owed), so the owner goes on
  // reading while they are written; one that fails later is reported on
  // call_failures() with id 0 (and has closed the input). Fail at once once
  // the input is closed.
  std::expected<void, std::string> respond(std::int64_t id, json::Value result);
  std::expected<void, std::string> respond_error(std::int64_t id, std::int64_t code, std::string message);
  // Closes the child's input once the lines queued before are written;
  // later writes fail with "provider stdin is closed".
  boost::asio::awaitable<void> close_stdin();
  // Waits up to `grace` for the child to exit: "exited with {status}", "wait
  // failed: {}" or "did not exit within the shutdown grace period". Never kills.
  boost::asio::awaitable<std::string> wait_exit(rt::Duration grace);
  // The kept stderr lines joined with "\n"; empty when none.
  std::string stderr_tail() const;
  // Waits up to `limit` for the stderr task to reach the end of the stream,
  // so that a child's last words are in the tail once its output has ended.
  boost::asio::awaitable<void> stderr_settled(rt::Duration limit);
  // How the child ended, waiting up to `limit` for its exit watch: nullopt
  // while it runs.
  boost::asio::awaitable<std::optional<rt::ExitStatus>> exit_status(rt::Duration limit);
  // Once the connection is over: whether the line of call `id` never
  // reached the child (jsonrpc::Peer::never_sent): closes the input, waits
  // up to `limit` for the writer, and reads call_failures() to its end.
  boost::asio::awaitable<bool> never_sent(std::int64_t id, rt::Duration limit);
  // True once the connection ended: calls fail at once.
  bool closed() const { return peer_->closed(); }
  // Why the child's input was closed when a line to it failed or was
  // refused; nullopt while it is open or once it was closed on purpose.
  std::optional<std::string> input_failure() const { return channel_->input.failure(); }

  int pid() const { return channel_->child.pid(); }
  // True once the child's exit has been seen (its last output may still
  // be on its way); never waits.
  bool exited() const { return channel_->end->status().has_value(); }

 private:
  explicit Connection(const boost::asio::any_io_executor& ex) : tasks_(ex) {}

  std::optional<jsonrpc::LineChannel> channel_;
  std::shared_ptr<jsonrpc::Peer> peer_;
  std::optional<rt::UnboundedSender<jsonrpc::CallFailed>> failures_tx_;
  std::optional<rt::Receiver<jsonrpc::CallFailed>> failures_rx_;
  // Last: destroyed first, so the tasks are aborted before the rest goes.
  rt::TaskGroup tasks_;
};

struct Connection::Started {
  std::unique_ptr<Connection> connection;
  rt::Receiver<Inbound> inbound;
};

}  // namespace jov::providers::codex
