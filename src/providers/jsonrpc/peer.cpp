#include "providers/jsonrpc/peer.h"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "json/parse.h"
#include "providers/unusable_lines.h"
#include "rt/timeout.h"

namespace jov::providers::jsonrpc {

namespace asio = boost::asio;

namespace {

class QueueInbox final : public Inbox {
 public:
  explicit QueueInbox(rt::Sender<Incoming> tx) : tx_(std::move(tx)) {}
  asio::awaitable<bool> take(std::vector<Incoming>& batch) override {
    auto sent = co_await tx_.send_all(batch);
    co_return sent.has_value();
  }

 private:
  rt::Sender<Incoming> tx_;
};

// The pending table's key for an answer's id: our ids are positive integers.
std::optional<std::int64_t> own_id(const json::Value& id) {
  if (id.kind() != json::Kind::unsigned_int) return std::nullopt;
  if (id.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(id.as_unsigned());
}

// Removes the pending entry when the waiting request unwinds, whether it got
// its answer, failed, or was given up by its caller.
struct ForgetOnExit {
  std::shared_ptr<Peer> peer;
  std::int64_t id;
  void (*forget)(Peer&, std::int64_t);
  ~ForgetOnExit() { forget(*peer, id); }
};

}  // namespace

std::pair<std::shared_ptr<Inbox>, rt::Receiver<Incoming>> queue_inbox(const asio::any_io_executor& ex,
                                                                      std::size_t capacity) {
  auto [tx, rx] = rt::channel<Incoming>(ex, capacity);
  return {std::make_shared<QueueInbox>(std::move(tx)), std::move(rx)};
}

void Responder::result(json::Value value) const {
  if (auto peer = peer_.lock()) (void)peer->output_.post_owed(result_line(id_, value), nullptr);
}

void Responder::error(std::int64_t code, std::string message) const {
  if (auto peer = peer_.lock()) (void)peer->output_.post_owed(error_line(id_, code, message), nullptr);
}

Error write_error(Unwritten failed) {
  return Error{Error::internal_error, std::move(failed.why), {}, failed.untouched ? Error::Kind::unsent : Error::Kind::write};
}

bool CallFailed::unsent() const { return error.kind == Error::Kind::unsent; }

bool Peer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

asio::awaitable<bool> Peer::never_sent(std::int64_t id, rt::Receiver<CallFailed>& failures, rt::Duration limit) {
  output_.close();
  auto closed = output_.closed();
  (void)co_await rt::timeout(limit, std::move(closed));
  bool unsent = false;
  while (auto failed = failures.try_recv()) {
    if (failed->id == id && failed->unsent()) unsent = true;
  }
  if (!unsent) {
    std::lock_guard lock(mu_);
    auto it = placed_.find(id);
    unsent = it != placed_.end() && output_.never_read(it->second);
  }
  co_return unsent;
}

void Peer::note_placed(std::int64_t id, std::uint64_t at) {
  std::lock_guard lock(mu_);
  // A call ended already (answered before its writer heard of the write)
  // is not kept.
  if (closed_ || pending_.contains(id)) placed_.insert_or_assign(id, at);
}

Error Peer::closed_error() const {
  return Error{policy_.closed_code, std::string(policy_.closed_message), std::nullopt, Error::Kind::closed};
}

bool Peer::start(rt::TaskGroup& tasks, asio::readable_pipe output, std::shared_ptr<Inbox> inbox,
                 std::shared_ptr<const ChildEnd> end) {
  LineInput input(std::move(output), policy_, std::move(end));
  if (tasks.spawn(read(shared_from_this(), std::move(input), std::move(inbox)), fmt::format("{} reader", policy_.peer))) {
    return true;
  }
  close();
  return false;
}

void Peer::forget(std::int64_t id) {
  Waiter gone;
  std::lock_guard lock(mu_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    gone = std::move(it->second);
    pending_.erase(it);
  }
  placed_.erase(id);
}

std::size_t Peer::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

bool Peer::deliver(message::Response response) {
  Waiter slot;
  if (take_pending(response.id, slot) != Taken::request) return false;
  (void)std::move(*slot).send(std::move(response.reply));  // the requester may have gone
  return true;
}

Peer::Taken Peer::take_pending(const json::Value& id, Waiter& slot) {
  const auto key = own_id(id);
  if (!key) return Taken::none;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*key);
  if (it == pending_.end()) return Taken::none;
  const Taken taken = it->second ? Taken::request : Taken::call;
  slot = std::move(it->second);
  pending_.erase(it);
  placed_.erase(*key);  // answered: its line was read
  return taken;
}

std::string_view Peer::why_unusable(const std::optional<Message>& frame) const {
  if (!frame) return "not a JSON-RPC message";
  const auto* answer = std::get_if<message::Response>(&*frame);
  if (answer == nullptr) return {};
  // Every id given was taken before its request's line was written, so an
  // answer to it cannot come before it was given.
  const auto key = own_id(answer->id);
  std::lock_guard lock(mu_);
  if (!key || *key < 1 || *key >= next_id_) return "an answer to no request we made";
  return {};
}

bool Peer::is_call(const json::Value& id) const {
  const auto key = own_id(id);
  if (!key) return false;
  std::lock_guard lock(mu_);
  auto it = pending_.find(*key);
  return it != pending_.end() && !it->second;
}

std::expected<std::int64_t, Error> Peer::try_call(std::string_view method, const json::Value& params,
                                                  const rt::UnboundedSender<CallFailed>& failures) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
    id = next_id_++;
    pending_.emplace(id, std::nullopt);
  }
  Receipt told = [failures = rt::UnboundedSender<CallFailed>(failures), id,
                  self = weak_from_this()](Written written) mutable {
    if (!written) {
      (void)failures.send(CallFailed{id, write_error(std::move(written.error()))});
    } else if (auto peer = self.lock()) {
      peer->note_placed(id, written->at);
    }
  };
  auto posted = output_.try_post(request_line(id, method, params), std::move(told));
  if (!posted) {
    forget(id);
    return std::unexpected(write_error(std::move(posted.error())));
  }
  return id;
}

void Peer::end_call(std::int64_t id) { forget(id); }

std::expected<void, Error> Peer::post_owed(std::string line, const rt::UnboundedSender<CallFailed>& failures) {
  Receipt told = [failures = rt::UnboundedSender<CallFailed>(failures)](Written written) mutable {
    if (!written) (void)failures.send(CallFailed{0, write_error(std::move(written.error()))});
  };
  auto queued = output_.post_owed(std::move(line), std::move(told));
  if (!queued) return std::unexpected(write_error(std::move(queued.error())));
  return {};
}

asio::awaitable<Peer::Reply> Peer::request_and_wait(std::string method, json::Value params, rt::Duration deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::oneshot<Reply>(ex);
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return std::unexpected(closed_error());
    id = next_id_++;
    pending_.emplace(id, std::move(tx));
  }
  ForgetOnExit guard{shared_from_this(), id, [](Peer& peer, std::int64_t i) { peer.forget(i); }};

  std::string line = request_line(id, method, params);
  auto written = co_await output_.write_and_wait(std::move(line));
  if (!written) co_return std::unexpected(write_error(std::move(written.error())));
  // One pick against the deadline: an answer that comes as it passes is
  // either returned here or was never taken.
  auto answered = co_await rx.recv_until(rt::saturating_add(rt::Clock::now(), deadline));
  if (!answered) {
    co_return std::unexpected(Error{Error::internal_error,
                                    fmt::format("timed out after {} waiting for {}", compact_duration(deadline), method),
                                    {}, Error::Kind::deadline});
  }
  if (!*answered) co_return std::unexpected(closed_error());
  co_return std::move(**answered);
}

asio::awaitable<std::expected<void, Error>> Peer::write_and_wait(std::string line) {
  auto written = co_await output_.write_and_wait(std::move(line));
  if (!written) co_return std::unexpected(write_error(std::move(written.error())));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> Peer::notify_and_wait(std::string_view method, const json::Value* params) {
  std::string line = notification_line(method, params);
  co_return co_await write_and_wait(std::move(line));
}

std::expected<void, Error> Peer::try_notify(std::string_view method, const json::Value& params) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(closed_error());
  }
  auto posted = output_.try_post(notification_line(method, &params));
  if (!posted) return std::unexpected(write_error(std::move(posted.error())));
  return {};
}

void Peer::on_notification(std::string method, NotificationHandler handler) {
  notification_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void Peer::on_request(std::string method, RequestHandler handler) {
  request_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void Peer::fail_pending() {
  std::map<std::int64_t, Waiter> waiting;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    waiting.swap(pending_);
  }
  // A call's owner learns the end from its queue (incoming::Closed).
  for (auto& [id, slot] : waiting) {
    if (slot) (void)std::move(*slot).send(Reply(std::unexpected(closed_error())));
  }
}

void Peer::close() {
  fail_pending();
  output_.close();
}

asio::awaitable<void> Peer::read(std::shared_ptr<Peer> self, LineInput input, std::shared_ptr<Inbox> inbox) {
  const Policy& policy = self->policy_;
  // Frames read but not yet handed over. They go together whenever the
  // reader would otherwise wait for the pipe, before a response is handed
  // to its request (so the owner has everything that came before it), and
  // at the batch size: one hand-over per burst instead of one per line.
  std::vector<Incoming> batch;
  batch.reserve(policy.inbound_batch);
  std::vector<message::Response> responses;  // of the line just read
  incoming::Closed end;
  bool owner_gone = false;
  for (;;) {
    if (!batch.empty() && (!responses.empty() || !input.ready() || batch.size() >= policy.inbound_batch)) {
      if (!co_await inbox->take(batch)) {
        owner_gone = true;
        break;
      }
    }
    if (!responses.empty()) {
      // A response is delivered before the next line is read; one nobody
      // waits for is handed over at once when nothing more is in hand.
      for (message::Response& response : responses) {
        json::Value id = response.id;
        if (!self->deliver(std::move(response))) batch.push_back(incoming::UnmatchedResponse{std::move(id)});
      }
      responses.clear();
      if (!batch.empty() && !input.ready()) {
        if (!co_await inbox->take(batch)) {
          owner_gone = true;
          break;
        }
      }
    }

    LineInput::Read read = co_await input.next();
    if (std::holds_alternative<LineInput::OverLong>(read)) {
      batch.push_back(incoming::Malformed{"<frame exceeded size limit>",
                                          fmt::format("a line longer than {} bytes", policy.max_line)});
      continue;
    }
    if (auto* ended = std::get_if<LineInput::End>(&read)) {
      end = incoming::Closed{ended->clean, std::move(ended->reason)};
      break;
    }
    const std::string_view text = base::trim_unicode_view(std::get<std::string_view>(read));
    if (text.empty()) continue;
    auto parsed = json::parse_agent_line(text);
    if (!parsed) {
      batch.push_back(incoming::Malformed{preview(text), parsed.error().to_string()});
      continue;
    }
    if (parsed->halves) {
      // Halves of characters stay only where the owner joins them.
      json::settle_halves(parsed->value, policy.stream_text ? policy.stream_text(parsed->value) : nullptr);
    }
    std::optional<Message> frame = policy.classify(std::move(parsed->value));
    if (const std::string_view why = self->why_unusable(frame); !why.empty()) {
      batch.push_back(incoming::Malformed{preview(text), std::string(why)});
      continue;
    }
    if (auto* response = std::get_if<message::Response>(&*frame)) {
      // A call's answer is the owner's, in order, under either policy.
      if (policy.answers == Policy::Answers::on_read && !self->is_call(response->id)) {
        responses.push_back(std::move(*response));
      } else {
        batch.push_back(std::move(*response));
      }
    } else if (auto* note = std::get_if<message::Notification>(&*frame)) {
      batch.push_back(std::move(*note));
    } else {
      batch.push_back(std::move(std::get<message::Request>(*frame)));
    }
  }
  // What was read before the end reaches the owner before the end itself.
  if (!owner_gone && !batch.empty()) owner_gone = !co_await inbox->take(batch);
  self->fail_pending();
  if (owner_gone) co_return;
  batch.clear();
  batch.push_back(std::move(end));
  (void)co_await inbox->take(batch);
}

asio::awaitable<incoming::Closed> Peer::serve(rt::Receiver<Incoming> items) {
  // Lines of no use are logged, past the first few as a count, told when
  // the next such line finds it due and however serving ends (its task
  // aborted too).
  UnusableLines unusable{std::string(policy_.peer)};
  auto log = [](const std::optional<UnusableLines::Report>& told) {
    if (told) base::log_line(told->text);
  };
  struct LogTheRest {
    UnusableLines& unusable;
    ~LogTheRest() {
      if (auto told = unusable.flush()) base::log_line(told->text);
    }
  } rest{unusable};
  for (;;) {
    std::optional<Incoming> item = co_await items.recv();
    if (!item) co_return incoming::Closed{};
    if (auto* closed = std::get_if<incoming::Closed>(&*item)) co_return std::move(*closed);
    if (auto* response = std::get_if<incoming::Response>(&*item)) {
      (void)deliver(std::move(*response));  // an answer nobody waits for any more is dropped
    } else if (auto* bad = std::get_if<incoming::Malformed>(&*item)) {
      const rt::TimePoint now = rt::Clock::now();
      log(unusable.take(unreadable_line(policy_.peer, *bad), now, false));
      log(unusable.due(now));
    } else if (auto* request = std::get_if<incoming::Request>(&*item)) {
      Responder responder(weak_from_this(), std::move(request->id));
      auto handler = request_handlers_.find(request->method);
      if (handler == request_handlers_.end()) {
        responder.error(Error::method_not_found, "Method not found");
        continue;
      }
      co_await handler->second(std::move(request->params), std::move(responder));
    } else if (auto* note = std::get_if<incoming::Notification>(&*item)) {
      auto handler = notification_handlers_.find(note->method);
      if (handler != notification_handlers_.end()) co_await handler->second(std::move(note->params));
    }
    // Answers nobody waits for any more are dropped.
  }
}

}  // namespace jov::providers::jsonrpc
