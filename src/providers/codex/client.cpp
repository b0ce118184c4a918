#include "providers/codex/client.h"

#include <cctype>
#include <chrono>
#include <functional>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "json/parse.h"
#include "json/write.h"
#include "providers/stderr_lines.h"
#include "rt/lines.h"
#include "rt/timeout.h"

namespace jov::providers::codex {

namespace asio = boost::asio;

std::string compact_duration(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

namespace {

std::string preview(std::string_view text) {
  std::string_view head = base::take_chars(text, 200);
  std::string out(head);
  if (head.size() < text.size()) out += "\u2026";
  return out;
}

json::Value request_object(std::int64_t id, std::string method, json::Value params) {
  json::Object o;
  o.push_back({"jsonrpc", "2.0"});
  o.push_back({"id", json::Value(id)});
  o.push_back({"method", std::move(method)});
  o.push_back({"params", std::move(params)});
  return json::Value(std::move(o));
}

}  // namespace

Connection::Connection(const asio::any_io_executor& ex, ChildProcess child, asio::writable_pipe stdin_pipe)
    : ex_(ex),
      child_(std::move(child)),
      stdin_(std::move(stdin_pipe)),
      lock_(rt::channel<bool>(ex, 1)),
      tail_(std::make_shared<Tail>(ex)),
      tasks_(ex) {}

Connection::~Connection() {
  tasks_.abort();
  if (stdin_) {
    boost::system::error_code ignored;
    stdin_->close(ignored);
  }
}

std::expected<Connection::Started, core::ProviderError> Connection::spawn_child(const asio::any_io_executor& ex,
                                                                                const std::string& program,
                                                                                const std::vector<std::string>& args,
                                                                                const std::filesystem::path& cwd) {
  auto child = ChildProcess::spawn_with_env(ex, program, args, cwd, {});
  if (!child) {
    return std::unexpected(
        core::ProviderError::process(fmt::format("spawning {}: {}", program, os_error_text(child.error()))));
  }
  auto in = child->take_stdin();
  if (!in) return std::unexpected(core::ProviderError::process("child stdin was not piped"));
  auto out = child->take_stdout();
  if (!out) return std::unexpected(core::ProviderError::process("child stdout was not piped"));
  auto err = child->take_stderr();

  std::unique_ptr<Connection> conn(new Connection(ex, std::move(*child), std::move(*in)));
  if (err) {
    conn->tasks_.spawn(drain_stderr(std::move(*err), conn->tail_), "codex stderr");
  } else {
    conn->tail_->drained.set();
  }
  auto [tx, rx] = rt::channel<Inbound>(ex, kInboundCapacity);
  conn->tasks_.spawn(read_frames(std::move(*out), conn->pending_, std::move(tx)), "codex reader");
  return Started{std::move(conn), std::move(rx)};
}

asio::awaitable<std::expected<void, std::string>> Connection::write_value(const json::Value& value) {
  const std::string line = json::to_text(value);
  // Take the lock: the one token goes in; waiting writers queue oldest first.
  co_await lock_.first.send(true);
  struct Unlock {
    rt::Receiver<bool>& rx;
    ~Unlock() { (void)rx.try_recv(); }
  } unlock{lock_.second};

  if (!stdin_) co_return std::unexpected(std::string("provider stdin is closed"));
  auto written = co_await rt::timeout(kWriteTimeout, rt::write_line(*stdin_, line));
  if (!written) {
    // Part of the line may have gone out: nothing more can follow it.
    boost::system::error_code ignored;
    stdin_->close(ignored);
    stdin_.reset();
    co_return std::unexpected(
        fmt::format("writing to codex app-server: timed out after {}", compact_duration(kWriteTimeout)));
  }
  if (!*written)
    co_return std::unexpected(fmt::format("writing to codex app-server: {}", os_error_text(written->error())));
  co_return std::expected<void, std::string>{};
}

std::optional<rt::OneshotSender<Reply>> Connection::take_pending(std::int64_t id) {
  std::lock_guard lock(pending_->mu);
  auto it = pending_->slots.find(id);
  if (it == pending_->slots.end()) return std::nullopt;
  std::optional<rt::OneshotSender<Reply>> out(std::move(it->second));
  pending_->slots.erase(it);
  return out;
}

asio::awaitable<std::expected<json::Value, RequestError>> Connection::request(std::string method, json::Value params) {
  co_return co_await request_timeout(std::move(method), std::move(params), kDefaultRequestTimeout);
}

asio::awaitable<std::expected<json::Value, RequestError>> Connection::request_timeout(std::string method,
                                                                                      json::Value params,
                                                                                      rt::Duration timeout) {
  const std::int64_t id = next_id_.fetch_add(1);
  auto [tx, rx] = rt::oneshot<Reply>(ex_);
  {
    std::lock_guard lock(pending_->mu);
    pending_->slots.emplace(id, std::move(tx));
  }
  const json::Value line = request_object(id, method, std::move(params));
  auto written = co_await write_value(line);
  if (!written) {
    (void)take_pending(id);
    co_return std::unexpected(RequestError::from_transport(std::move(written.error())));
  }
  // One pick against the deadline: a response that comes as it passes is
  // either returned here or was never taken.
  auto answered = co_await rx.recv_until(rt::saturating_add(rt::Clock::now(), timeout));
  if (!answered) {
    (void)take_pending(id);
    co_return std::unexpected(RequestError::from_transport(
        fmt::format("timed out after {} waiting for {}", compact_duration(timeout), method)));
  }
  if (!*answered) {
    co_return std::unexpected(
        RequestError::from_transport(fmt::format("connection closed while waiting for {}", method)));
  }
  Reply reply = std::move(**answered);
  if (!reply) co_return std::unexpected(RequestError::from_rpc(std::move(reply.error())));
  co_return std::move(*reply);
}

asio::awaitable<std::expected<void, std::string>> Connection::notify(std::string method,
                                                                     std::optional<json::Value> params) {
  json::Object o;
  o.push_back({"jsonrpc", "2.0"});
  o.push_back({"method", std::move(method)});
  if (params) o.push_back({"params", std::move(*params)});
  const json::Value line(std::move(o));
  co_return co_await write_value(line);
}

asio::awaitable<std::expected<void, std::string>> Connection::respond(std::int64_t id, json::Value result) {
  json::Object o;
  o.push_back({"jsonrpc", "2.0"});
  o.push_back({"id", json::Value(id)});
  o.push_back({"result", std::move(result)});
  const json::Value line(std::move(o));
  co_return co_await write_value(line);
}

asio::awaitable<std::expected<void, std::string>> Connection::respond_error(std::int64_t id, std::int64_t code,
                                                                            std::string message) {
  json::Object error;
  error.push_back({"code", json::Value(code)});
  error.push_back({"message", std::move(message)});
  json::Object o;
  o.push_back({"jsonrpc", "2.0"});
  o.push_back({"id", json::Value(id)});
  o.push_back({"error", json::Value(std::move(error))});
  const json::Value line(std::move(o));
  co_return co_await write_value(line);
}

asio::awaitable<void> Connection::close_stdin() {
  co_await lock_.first.send(true);
  if (stdin_) {
    boost::system::error_code ignored;
    stdin_->close(ignored);
    stdin_.reset();
  }
  (void)lock_.second.try_recv();
}

asio::awaitable<std::string> Connection::wait_exit(rt::Duration grace) {
  auto waited = co_await rt::timeout(grace, child_.wait());
  if (!waited) co_return std::string("did not exit within the shutdown grace period");
  if (!*waited) co_return fmt::format("wait failed: {}", os_error_text(waited->error()));
  co_return fmt::format("exited with {}", (*waited)->describe());
}

std::string Connection::stderr_tail() const { return tail_->lines.joined(); }

namespace {

// One line of the child's stdout as the owner sees it; nullopt for a blank
// line and for a response, which `deliver` hands to its request. Called for
// each line in order.
template <class Deliver>
std::optional<Inbound> to_inbound(std::string_view line, Deliver&& deliver) {
  std::string repaired;
  if (!base::is_valid_utf8(line)) {
    repaired = base::lossy_utf8(line);
    line = repaired;
  }
  const std::string_view text = base::trim_unicode_view(line);
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  std::optional<Frame> frame;
  if (parsed) frame = classify_frame(std::move(*parsed));
  if (!frame) return Inbound(inbound::Malformed{preview(text)});
  return std::visit(base::Overloaded{
                        [&deliver](frame::Response& response) { return deliver(std::move(response)); },
                        [](frame::Notification& note) -> std::optional<Inbound> {
                          return Inbound(inbound::Notification{std::move(note.method), std::move(note.params)});
                        },
                        [](frame::Request& req) -> std::optional<Inbound> {
                          return Inbound(inbound::Request{req.id, std::move(req.method), std::move(req.params)});
                        },
                    },
                    *frame);
}

}  // namespace

asio::awaitable<void> Connection::read_frames(asio::readable_pipe out, std::shared_ptr<Pending> pending,
                                              rt::Sender<Inbound> inbound) {
  rt::LineReader reader(std::move(out), kMaxFrameBytes - 1, kStdoutReadChunk);
  // Frames read but not yet queued. They go to the queue together whenever
  // the reader would otherwise wait for the pipe, before a response is
  // handed over (so the owner sees everything that came before it), and at
  // kInboundBatch: one hand-over per burst instead of one per line.
  std::vector<Inbound> batch;
  batch.reserve(kInboundBatch);
  std::vector<frame::Response> responses;  // of the line being read
  std::string reason;
  bool queue_closed = false;
  for (;;) {
    if (!batch.empty() && (!responses.empty() || !reader.ready() || batch.size() >= kInboundBatch)) {
      auto sent = co_await inbound.send_all(batch);
      if (!sent) {
        queue_closed = true;
        reason = "provider event channel closed";
        break;
      }
    }
    for (frame::Response& response : responses) {
      std::optional<rt::OneshotSender<Reply>> slot;
      {
        std::lock_guard lock(pending->mu);
        if (auto it = pending->slots.find(response.id); it != pending->slots.end()) {
          slot.emplace(std::move(it->second));
          pending->slots.erase(it);
        }
      }
      if (!slot) {
        batch.push_back(inbound::UnmatchedResponse{response.id});
        continue;
      }
      Reply reply = std::holds_alternative<RpcError>(response.result)
                        ? Reply(std::unexpected(std::get<RpcError>(std::move(response.result))))
                        : Reply(std::get<json::Value>(std::move(response.result)));
      (void)std::move(*slot).send(std::move(reply));  // the requester may have gone
    }
    responses.clear();

    auto line = co_await reader.next_view();
    if (!line) {
      if (line.error().kind == rt::LineError::Kind::too_long) {
        batch.push_back(inbound::Malformed{"<frame exceeded size limit>"});
        continue;
      }
      reason = line.error().kind == rt::LineError::Kind::end_of_stream
                   ? std::string("codex app-server closed its stdout")
                   : fmt::format("reading codex app-server stdout: {}", os_error_text(line.error().error));
      break;
    }
    auto item = to_inbound(*line, [&](frame::Response response) -> std::optional<Inbound> {
      responses.push_back(std::move(response));
      return std::nullopt;
    });
    if (item) batch.push_back(std::move(*item));
  }
  // What was read before the end reaches the owner before the end itself.
  if (!queue_closed && !batch.empty()) {
    auto sent = co_await inbound.send_all(batch);
    if (!sent) queue_closed = true;
  }

  std::unordered_map<std::int64_t, rt::OneshotSender<Reply>> waiting;
  {
    std::lock_guard lock(pending->mu);
    waiting.swap(pending->slots);
  }
  for (auto& [id, slot] : waiting) {
    (void)std::move(slot).send(Reply(std::unexpected(RpcError{-32000, "codex app-server connection closed"})));
  }
  if (queue_closed) co_return;
  Inbound closed = inbound::Closed{std::move(reason)};
  (void)co_await inbound.send(std::move(closed));
}

asio::awaitable<void> Connection::stderr_settled(rt::Duration limit) {
  (void)co_await rt::timeout(limit, tail_->drained.wait());
}

asio::awaitable<void> Connection::drain_stderr(asio::readable_pipe err, std::shared_ptr<Tail> tail) {
  // A named local: g++ 12 mishandles temporaries that live across a co_await.
  std::function<void(std::string)> push = [tail](std::string line) { tail->lines.push(line); };
  co_await drain_stderr_lines(std::move(err), std::move(push));
  tail->drained.set();
}

}  // namespace jov::providers::codex
