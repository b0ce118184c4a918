// A JSON-RPC 2.0 peer over a line channel (line_channel.h): the one protocol
// layer under the Codex app-server connection and the ACP client.
//
//   auto peer = std::make_shared<Peer>(policy, channel.input);
//   peer->on_request("session/request_permission", handler);     // for serve()
//   auto [inbox, items] = queue_inbox(ex, policy.inbound_capacity);
//   peer->start(tasks, std::move(channel.output), inbox, channel.end);
//   tasks.spawn(peer->serve(std::move(items)));     // or read `items` yourself
//   auto reply = co_await peer->request_and_wait("initialize", params, 10s);
//   auto id = peer->try_call("session/prompt", params, failures);   // never waits
//
// A verb's name says whether it waits: try_call, try_notify and post_owed
// never wait (the try_ ones may be refused for room, line_channel.h);
// request_and_wait and notify_and_wait wait for their line to be written
// (and request_and_wait for its answer).
//
// Requests are numbered from 1 and wait in ONE pending table until their
// answer, their deadline, or the end of the connection. The deadline's clock
// starts once the line is written (the write has its own deadline,
// policy.write_deadline); a request whose caller gives up (its coroutine
// cancelled: a task abort, rt::timeout) leaves the table as it unwinds, and
// an answer that comes later is an UnmatchedResponse.
//
// A call (try_call()) is a request whose answer the owner takes itself, in
// order, as an incoming::Response item of its queue, whatever the policy: an
// owner that waits for several things at once (its commands, its queue,
// timers) starts the request without waiting and keeps reading its queue,
// so an answer behind any number of frames reaches it. Nothing waits on
// the write either: a line that fails to go out is reported as a
// CallFailed on the owner's channel of failures; its deadline and the end
// of the connection (incoming::Closed) are the owner's to watch. The owner
// ends the call (end_call) when it has its answer or gives up on it; an
// answer after that is an UnmatchedResponse.
//
// The reader task reads the child's output under the policy and sorts each
// line (policy.classify) into frames, handed to the inbox (Inbox) together
// with the frames read in the same burst (at most policy.inbound_batch at
// once) whenever the reader has no whole line in hand. A response goes to
// its request as the policy says (Policy::Answers): on_read, by the reader,
// after the frames before it were handed over and before the next line is
// read; in_order, as an item of its own that serve() (or the owner, with
// deliver()) hands over when it reaches it. Either way a response is never
// delivered before the frames that preceded it were handed over (on_read) or
// handled (in_order), and always before any frame read after it. Answers
// are accounted for here, under either policy, by their id: an answer to a
// request this side made (an id it gave) goes to its request, or, when
// nobody waits for it any more (its caller gave up, its deadline passed,
// its call ended), is handed over as an UnmatchedResponse (on_read: as soon
// as the reader has nothing more in hand; in_order: deliver() says false);
// an answer with any other id (one never given, of any type, or none) is of
// no use and is handed over as incoming::Malformed "an answer to no request
// we made". Lines are read as agents write
// them (json::parse_agent_line, Policy::stream_text): bytes that are not
// UTF-8 and halves of characters escaped alone are read, not refused; a
// line that still cannot be used (not JSON, "not a JSON-RPC message", the
// answer above) is handed over as incoming::Malformed with its reason, never
// dropped unseen. When the output ends (or the owner's
// inbox is gone) every pending request fails with the policy's closed error
// and later ones fail at once; then incoming::Closed is handed over as the
// last item.
//
// serve() takes the items of a queue inbox and dispatches them by method to
// the handlers, one at a time, in order: a response to its request, an
// inbound request to its request
// handler with a Responder that echoes its id unchanged, or, without one,
// answered -32601 "Method not found"; a notification to its handler, or
// dropped; a line that could not be used is logged (unreadable_line; past
// the first few as a count, providers/unusable_lines.h); an
// answer nobody waits for any more is dropped. It returns how the
// connection ended.
//
// Threads: handlers are set before serve() starts and only read afterwards;
// every verb and close() may be used from any task (the pending table has
// its own mutex, never held across a wait). end_call() never waits either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "json/value.h"
#include "providers/jsonrpc/error.h"
#include "providers/jsonrpc/line_channel.h"
#include "providers/jsonrpc/frames.h"
#include "providers/jsonrpc/policy.h"
#include "rt/channel.h"
#include "rt/oneshot.h"
#include "rt/task_group.h"
#include "rt/time.h"

namespace jov::providers::jsonrpc {

// Where the reader hands what is not a response.
class Inbox {
 public:
  virtual ~Inbox() = default;
  // Takes every item of `batch`, in order, leaving it empty; false once the
  // owner is gone (the reader then stops).
  virtual boost::asio::awaitable<bool> take(std::vector<Incoming>& batch) = 0;
};

// A bounded queue of items, for serve() or for an owner that reads them.
std::pair<std::shared_ptr<Inbox>, rt::Receiver<Incoming>> queue_inbox(const boost::asio::any_io_executor& ex,
                                                                      std::size_t capacity);

// A call whose line could not be written (or was refused): its id and the
// write error (Error::Kind::write, or Kind::unsent when none of the line
// reached the child).
struct CallFailed {
  std::int64_t id = 0;
  Error error;
  // Nothing of the line reached the child: for the child it was never made.
  bool unsent() const;
};

// The line layer's failure as the peer's error: Kind::unsent when nothing
// of the line reached the child, else Kind::write.
Error write_error(Unwritten failed);

class Peer;

// Answers one inbound request, at most once, without waiting (an owed line,
// LineWriter::post_owed). Copyable; an unanswered request stays unanswered
// (the peer may then wait for ever), so every path of a handler must answer.
class Responder {
 public:
  Responder(std::weak_ptr<Peer> peer, json::Value id) : peer_(std::move(peer)), id_(std::move(id)) {}
  void result(json::Value value) const;
  void error(std::int64_t code, std::string message) const;
  const json::Value& id() const { return id_; }

 private:
  std::weak_ptr<Peer> peer_;
  json::Value id_;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using Reply = jsonrpc::Reply;
  using NotificationHandler = std::function<boost::asio::awaitable<void>(json::Value params)>;
  using RequestHandler = std::function<boost::asio::awaitable<void>(json::Value params, Responder responder)>;

  Peer(const Policy& policy, LineWriter output) : policy_(policy), output_(std::move(output)) {}

  const Policy& policy() const { return policy_; }
  const LineWriter& output() const { return output_; }

  // Starts the reader over the child's output in `tasks`; false when the
  // group no longer takes tasks (the connection is then closed). Given the
  // child's end, the output ends once that end has settled (LineInput).
  bool start(rt::TaskGroup& tasks, boost::asio::readable_pipe output, std::shared_ptr<Inbox> inbox,
             std::shared_ptr<const ChildEnd> end = nullptr);

  // Sends a request and waits for its answer: the result, the peer's error
  // (Kind::response), or Kind::write (the line was not written: the text of
  // the failure), Kind::deadline ("timed out after {} waiting for
  // {method}"), Kind::closed (the policy's closed error).
  boost::asio::awaitable<Reply> request_and_wait(std::string method, json::Value params, rt::Duration deadline);

  // Starts a call: queues the request's line without waiting and returns
  // its id; its answer comes as an incoming::Response of the owner's queue.
  // Fails at once with Kind::closed once the connection ended, or
  // Kind::unsent when the line is refused (the input is closed or its queue
  // is full); a write that fails later is sent to `failures` (never waits:
  // unbounded), as Kind::unsent when none of the line went out.
  std::expected<std::int64_t, Error> try_call(std::string_view method, const json::Value& params,
                                              const rt::UnboundedSender<CallFailed>& failures);
  // The owner is done with the call (it has its answer or gave up on it).
  void end_call(std::int64_t id);
  // An answer owed to the child (to its request), or a line that follows
  // such answers, queued without waiting and not held to the capacity of
  // the owner's own lines (LineWriter::post_owed): a burst of the owner's
  // own answers is no sign of a child that does not read, and the owner
  // goes on reading while they are written. Kind::unsent once the input is
  // closed, or when the owed lines waiting would pass the policy's
  // `owed_capacity` (the input then closes: "{peer} sent {n} requests
  // without reading our answers"); a write that fails later is sent to
  // `failures` with id 0.
  std::expected<void, Error> post_owed(std::string line, const rt::UnboundedSender<CallFailed>& failures);

  // A notification: waits until its line is written (Kind::write on failure).
  boost::asio::awaitable<std::expected<void, Error>> notify_and_wait(std::string_view method,
                                                                     const json::Value* params);
  // A notification queued without waiting (Kind::closed once the connection
  // ended, Kind::write when refused).
  std::expected<void, Error> try_notify(std::string_view method, const json::Value& params);

  void on_notification(std::string method, NotificationHandler handler);
  void on_request(std::string method, RequestHandler handler);
  boost::asio::awaitable<incoming::Closed> serve(rt::Receiver<Incoming> items);

  // Fails every pending request with the closed error, refuses new ones and
  // closes the child's input once its queued lines are written. Idempotent.
  void close();

  // Requests waiting for an answer.
  std::size_t pending() const;
  // True once the connection ended or was closed: calls fail at once.
  bool closed() const;

  // For an owner whose connection is over: whether the line of call `id`
  // never reached the child: its write failed before any of it reached the
  // child (CallFailed::unsent), or it was written and was still whole in
  // the child's input, with no reader left, as the writer closed it
  // (LineWriter::never_read: the child ended before reading it). Closes
  // the input, waits up to `limit` for the writer to end (every queued
  // line's failure is then on `failures`) and reads `failures` to its end,
  // dropping the others. False when the child read some of the line, when
  // some process could still read it as the input closed (the owner asks
  // once the child has ended), or when the writer did not end in time; a
  // failure the owner already took from `failures` is its to read.
  boost::asio::awaitable<bool> never_sent(std::int64_t id, rt::Receiver<CallFailed>& failures, rt::Duration limit);

  // Hands an answer to its request; false when nobody waits for it (any more).
  bool deliver(message::Response response);

 private:
  friend class Responder;
  static boost::asio::awaitable<void> read(std::shared_ptr<Peer> self, LineInput input, std::shared_ptr<Inbox> inbox);
  boost::asio::awaitable<std::expected<void, Error>> write_and_wait(std::string line);
  // What waits for an answer: a request's slot, or nothing for a call
  // (whose answer goes to the owner's queue).
  using Waiter = std::optional<rt::OneshotSender<Reply>>;
  enum class Taken { none, call, request };
  // Where the line of call `id` was written, kept while the call is out
  // (or the connection is over) for never_sent().
  void note_placed(std::int64_t id, std::uint64_t at);
  // Takes the entry of `id` out of the table; a request's slot goes to `slot`.
  Taken take_pending(const json::Value& id, Waiter& slot);
  bool is_call(const json::Value& id) const;
  // Why the frame read is of no use to the owner; empty when it is of use.
  std::string_view why_unusable(const std::optional<Message>& frame) const;
  void forget(std::int64_t id);
  // Marks the connection closed and fails every pending request.
  void fail_pending();
  Error closed_error() const;

  const Policy policy_;
  const LineWriter output_;
  std::map<std::string, NotificationHandler, std::less<>> notification_handlers_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;

  mutable std::mutex mu_;  // guards the four below
  bool closed_ = false;
  std::int64_t next_id_ = 1;  // the ids below it are the ones given
  std::map<std::int64_t, Waiter> pending_;
  std::map<std::int64_t, std::uint64_t> placed_;  // a call's line: where it was written
};

}  // namespace jov::providers::jsonrpc
