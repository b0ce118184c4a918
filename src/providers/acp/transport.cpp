#include "providers/acp/transport.h"

#include <functional>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include "base/text.h"
#include "providers/acp/timing.h"
#include "providers/stderr_lines.h"
#include "rt/lines.h"

namespace jov::providers::acp {

namespace {

namespace asio = boost::asio;

// Sets the event when the task ends, however it ends.
struct SetOnExit {
  rt::Event event;
  ~SetOnExit() { event.set(); }
};

asio::awaitable<void> write_lines(asio::writable_pipe pipe, rt::Receiver<std::string> lines, rt::Event done) {
  SetOnExit mark{std::move(done)};
  for (;;) {
    std::optional<std::string> line = co_await lines.recv();
    if (!line) break;
    auto written = co_await rt::write_line(pipe, *line);
    if (!written) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

asio::awaitable<void> read_lines(asio::readable_pipe pipe, rt::UnboundedSender<LineItem> out) {
  rt::LineReader reader(std::move(pipe), std::numeric_limits<std::size_t>::max());
  for (;;) {
    auto line = co_await reader.next();
    if (!line) {
      if (line.error().kind == rt::LineError::Kind::io) {
        LineItem failed = std::unexpected(line.error().message());
        (void)out.send(std::move(failed));
      }
      co_return;
    }
    std::string text = std::move(*line);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (!base::is_valid_utf8(text)) {
      LineItem failed = std::unexpected(std::string("stream did not contain valid UTF-8"));
      (void)out.send(std::move(failed));
      co_return;
    }
    LineItem item = std::move(text);
    if (!out.send(std::move(item))) co_return;  // nobody reads any more
  }
}

asio::awaitable<void> drain_stderr(asio::readable_pipe pipe, std::shared_ptr<StderrTail> tail) {
  // A named local: g++ 12 mishandles temporaries that live across a co_await.
  std::function<void(std::string)> push = [tail](std::string line) { tail->push(line); };
  co_await drain_stderr_lines(std::move(pipe), std::move(push));
}

}  // namespace

std::expected<void, std::string> LineSink::send(std::string line) const {
  std::lock_guard lock(st_->mu);
  if (st_->tx && st_->tx->send(std::move(line))) return {};
  return std::unexpected(std::string("ACP agent stdin closed"));
}

void LineSink::close() const {
  std::optional<rt::UnboundedSender<std::string>> gone;
  std::lock_guard lock(st_->mu);
  gone.swap(st_->tx);
}

std::expected<LineTransport, core::ProviderError> line_transport(ChildProcess child, rt::TaskGroup& tasks) {
  auto in = child.take_stdin();
  if (!in) {
    child.kill();
    return std::unexpected(core::ProviderError::process("ACP agent stdin unavailable"));
  }
  auto out = child.take_stdout();
  if (!out) {
    boost::system::error_code ignored;
    in->close(ignored);
    child.kill();
    return std::unexpected(core::ProviderError::process("ACP agent stdout unavailable"));
  }
  const auto ex = in->get_executor();
  auto [line_tx, line_rx] = rt::unbounded_channel<std::string>(ex);
  auto [item_tx, item_rx] = rt::unbounded_channel<LineItem>(ex);
  rt::Event writer_done(ex);
  auto tail = std::make_shared<StderrTail>(kAcpStderrTail);

  if (!tasks.spawn(write_lines(std::move(*in), std::move(line_rx), writer_done), "acp writer")) writer_done.set();
  tasks.spawn(read_lines(std::move(*out), std::move(item_tx)), "acp reader");
  if (auto err = child.take_stderr()) tasks.spawn(drain_stderr(std::move(*err), tail), "acp stderr");

  return LineTransport{std::move(child), LineSink(std::move(line_tx)), std::move(item_rx), std::move(tail),
                       std::move(writer_done)};
}

}  // namespace jov::providers::acp
