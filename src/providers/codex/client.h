// Connection: the client side of the JSON-RPC conversation with one Codex
// app-server child over its standard input and output.
//
//   auto started = Connection::spawn_child(ex, "codex", {"app-server", "--stdio"}, cwd);
//   auto& [conn, inbound] = *started;
//   auto result = co_await conn->request_timeout("initialize", params, 30s);
//   while (auto item = co_await inbound.recv()) { ... }   // notifications, server requests
//
// A reader task reads the child's stdout in chunks of up to 64 KiB, splits
// them into lines without copying, hands each response straight to the
// request waiting for it (through that request's one-shot slot in the
// pending table) and queues every other frame for the owner as an Inbound
// item (queue of 1024; the reader waits for room). Frames of one burst are
// queued together (at most 256 at once), whenever the reader has no further
// whole line in hand and before it hands over a response, so the owner is
// woken once per burst and never sees a response before the frames that
// preceded it. A request
// awaited inside the owner's loop therefore completes while notifications
// pile up in the queue. When the reader stops (end of stream, read error,
// owner gone) every pending request fails with RpcError -32000 "codex
// app-server connection closed", then Inbound::Closed {reason} is queued as
// the last item. A stderr task keeps the child's last standard-error lines
// (kCodexStderrTail, providers/stderr_tail.h: at most 40 lines of at most
// 512 bytes, 4096 bytes together) for failure messages, read and cleaned by
// `drain_stderr_lines` (providers/stderr_lines.h: lines over 64 KiB skipped
// unbuffered, terminal control sequences removed).
//
// Lines: one compact JSON value and "\n" each; request ids count from 1. A
// line over 4 MiB (with its newline) is skipped without being buffered whole
// and reported as Inbound::Malformed "<frame exceeded size limit>"; invalid
// UTF-8 is replaced by U+FFFD; a line that is no JSON-RPC frame becomes
// Inbound::Malformed with a 200-character preview.
//
// Writes: one line at a time behind a first-come-first-served lock, each
// bounded by 30 s; a write that runs out of time is a transport failure and
// closes the child's input (a partial line may have gone out), so a child
// that stops reading cannot freeze its owner.
//
// Ownership and threads: the owner holds the Connection and uses it from one
// task (its strand); the reader and stderr tasks belong to the connection's
// own task group. Destroying the connection aborts both tasks, closes the
// child's input and kills and reaps the child.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "core/error.h"
#include "json/value.h"
#include "providers/codex/protocol.h"
#include "providers/process.h"
#include "providers/stderr_tail.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task_group.h"
#include "rt/time.h"

namespace jov::providers::codex {

inline constexpr std::size_t kInboundCapacity = 1024;
// Frames the reader queues in one hand-over at most.
inline constexpr std::size_t kInboundBatch = 256;
// How much of the child's stdout one read takes at most.
inline constexpr std::size_t kStdoutReadChunk = 64 * 1024;
// The longest line read, counted with its newline.
inline constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
inline constexpr rt::Duration kDefaultRequestTimeout = std::chrono::seconds(30);
inline constexpr rt::Duration kWriteTimeout = std::chrono::seconds(30);

// "30s", "2.5s", "500ms": how request timeouts appear in messages.
std::string compact_duration(rt::Duration d);

// "{description} (os error {number})".
std::string os_error_text(const std::error_code& ec);

using Reply = std::expected<json::Value, RpcError>;

class Connection {
 public:
  struct Started;

  // Starts `program` with `args` in `cwd` (no extra environment) and the
  // reader and stderr tasks. Fails with Process "spawning {program}: {os
  // error}" (or "child stdin/stdout was not piped").
  static std::expected<Started, core::ProviderError> spawn_child(const boost::asio::any_io_executor& ex,
                                                                 const std::string& program,
                                                                 const std::vector<std::string>& args,
                                                                 const std::filesystem::path& cwd);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  boost::asio::awaitable<std::expected<json::Value, RequestError>> request(std::string method, json::Value params);
  // The response's result (null when it has none), or: Rpc for an error
  // response; Transport "timed out after {} waiting for {method}" (the clock
  // starts once the line is written), "connection closed while waiting for
  // {method}", or the write failure.
  boost::asio::awaitable<std::expected<json::Value, RequestError>> request_timeout(std::string method,
                                                                                   json::Value params,
                                                                                   rt::Duration timeout);
  boost::asio::awaitable<std::expected<void, std::string>> notify(std::string method,
                                                                  std::optional<json::Value> params);
  boost::asio::awaitable<std::expected<void, std::string>> respond(std::int64_t id, json::Value result);
  boost::asio::awaitable<std::expected<void, std::string>> respond_error(std::int64_t id, std::int64_t code,
                                                                         std::string message);
  // Closes the child's input; later writes fail with "provider stdin is closed".
  boost::asio::awaitable<void> close_stdin();
  // Waits up to `grace` for the child to exit: "exited with {status}", "wait
  // failed: {}" or "did not exit within the shutdown grace period". Never kills.
  boost::asio::awaitable<std::string> wait_exit(rt::Duration grace);
  // The kept stderr lines joined with "\n"; empty when none.
  std::string stderr_tail() const;
  // Waits up to `limit` for the stderr task to reach the end of the stream,
  // so that a child's last words are in the tail once its output has ended.
  boost::asio::awaitable<void> stderr_settled(rt::Duration limit);

  int pid() const { return child_.pid(); }

 private:
  struct Pending {
    std::mutex mu;
    std::unordered_map<std::int64_t, rt::OneshotSender<Reply>> slots;
  };
  struct Tail {
    explicit Tail(const boost::asio::any_io_executor& ex) : drained(ex) {}
    StderrTail lines{kCodexStderrTail};
    rt::Event drained;  // set when the stderr task has read everything (or there is none)
  };

  Connection(const boost::asio::any_io_executor& ex, ChildProcess child, boost::asio::writable_pipe stdin_pipe);

  boost::asio::awaitable<std::expected<void, std::string>> write_value(const json::Value& value);
  std::optional<rt::OneshotSender<Reply>> take_pending(std::int64_t id);

  static boost::asio::awaitable<void> read_frames(boost::asio::readable_pipe out, std::shared_ptr<Pending> pending,
                                                  rt::Sender<Inbound> inbound);
  static boost::asio::awaitable<void> drain_stderr(boost::asio::readable_pipe err, std::shared_ptr<Tail> tail);

  boost::asio::any_io_executor ex_;
  ChildProcess child_;
  std::optional<boost::asio::writable_pipe> stdin_;
  // The write lock: holding it means having put the one token in.
  std::pair<rt::Sender<bool>, rt::Receiver<bool>> lock_;
  std::shared_ptr<Pending> pending_ = std::make_shared<Pending>();
  std::shared_ptr<Tail> tail_;
  std::atomic<std::int64_t> next_id_{1};
  // Last: destroyed first, so the tasks are aborted before the rest goes.
  rt::TaskGroup tasks_;
};

struct Connection::Started {
  std::unique_ptr<Connection> connection;
  rt::Receiver<Inbound> inbound;
};

}  // namespace jov::providers::codex
