// A real server on 127.0.0.1 (ephemeral port) and a small Beast client.
//
// Every client operation is bounded by kTimeout so that a server that fails
// to answer fails the test instead of hanging it; the bound is never a
// measurement.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/extract.h"
#include "http/router.h"
#include "http/server.h"

namespace jov::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr std::chrono::seconds kTimeout{5};

using StringResponse = bhttp::response<bhttp::string_body>;

// Runs `a` on `ioc` (and nothing else) until it completes; rethrows its error.
template <class T>
T run_on(asio::io_context& ioc, asio::awaitable<T> a) {
  auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
  ioc.restart();
  ioc.run();
  return f.get();
}

class TestServer {
 public:
  explicit TestServer(Router router, ServerOptions options = {}) : work_(asio::make_work_guard(ioc_)) {
    auto bound = Server::bind(ioc_.get_executor(), Endpoint(asio::ip::make_address("127.0.0.1"), 0), options);
    if (!bound) throw std::runtime_error(bound.error().message());
    server_ = *bound;
    endpoint_ = server_->local_endpoint().value();
    server_->start(std::move(router));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  ~TestServer() {
    if (!stopped_) stop(std::chrono::seconds(1));
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  const Endpoint& endpoint() const { return endpoint_; }
  asio::io_context& io() { return ioc_; }
  const std::shared_ptr<Server>& server() const { return server_; }

  std::future<StopReport> stop_async(std::chrono::steady_clock::duration grace) {
    stopped_ = true;
    return asio::co_spawn(ioc_, server_->stop(grace), asio::use_future);
  }
  StopReport stop(std::chrono::steady_clock::duration grace) { return stop_async(grace).get(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Server> server_;
  Endpoint endpoint_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

class Client {
  asio::io_context ioc_;

  // Runs the coroutine that `make` returns; `make` outlives it.
  template <class F>
  auto run(F&& make) {
    return run_on(ioc_, make());
  }

 public:
  explicit Client(const Endpoint& at) : stream_(ioc_) {
    run([&]() -> asio::awaitable<int> {
      stream_.expires_after(kTimeout);
      co_await stream_.async_connect(at, asio::use_awaitable);
      co_return 0;
    });
  }

  // Sends `req` (its length filled in unless it is chunked) and reads the answer.
  StringResponse request(bhttp::request<bhttp::string_body> req) {
    if (!req.chunked()) req.prepare_payload();
    const bool head = req.method() == bhttp::verb::head;
    return run([&]() -> asio::awaitable<StringResponse> {
      stream_.expires_after(kTimeout);
      co_await bhttp::async_write(stream_, req, asio::use_awaitable);
      co_return co_await read(head);
    });
  }

  StringResponse request(bhttp::verb method, std::string target,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    bhttp::request<bhttp::string_body> req(method, target, 11);
    for (auto& [k, v] : headers) req.set(k, v);
    req.body() = std::move(body);
    return request(std::move(req));
  }

  void send_raw(std::string bytes) {
    run([&]() -> asio::awaitable<int> {
      stream_.expires_after(kTimeout);
      co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
      co_return 0;
    });
  }

  StringResponse read_response(bool head = false) {
    return run([&]() -> asio::awaitable<StringResponse> {
      stream_.expires_after(kTimeout);
      co_return co_await read(head);
    });
  }

  // Reads until the server closes the connection: true on a clean end of
  // stream, false on an error or when kTimeout passes first.
  bool closed_by_server() {
    return run([&]() -> asio::awaitable<bool> {
      stream_.expires_after(kTimeout);
      std::array<char, 4096> scratch;
      for (;;) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec == asio::error::eof;
      }
    });
  }

  // Like closed_by_server(), but a reset (a close with unread input) counts.
  bool dropped_by_server() {
    return run([&]() -> asio::awaitable<bool> {
      stream_.expires_after(kTimeout);
      std::array<char, 4096> scratch;
      for (;;) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return ec == asio::error::eof || ec == asio::error::connection_reset;
      }
    });
  }

  asio::ip::tcp::endpoint local_endpoint() { return stream_.socket().local_endpoint(); }
  void close() { stream_.socket().close(); }
  // Says the client sends nothing more; the server's linger then ends at once.
  void shutdown_send() { stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send); }

  // --- event streams ---

  // Sends a GET for `target` and reads the answer's head.
  bhttp::response_header<> open_stream(std::string target) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    parser_.emplace();
    parser_->body_limit(boost::none);
    parser_->on_chunk_body(on_chunk_);
    return run([&]() -> asio::awaitable<bhttp::response_header<>> {
      stream_.expires_after(kTimeout);
      co_await bhttp::async_write(stream_, req, asio::use_awaitable);
      co_await bhttp::async_read_header(stream_, buffer_, *parser_, asio::use_awaitable);
      co_return parser_->get().base();
    });
  }

  // Reads event-stream text until it holds `needle`; returns all text so far.
  std::string read_stream_until(std::string_view needle) {
    return run([&]() -> asio::awaitable<std::string> {
      stream_.expires_after(kTimeout);
      while (stream_text_.find(needle) == std::string::npos) {
        co_await bhttp::async_read_some(stream_, buffer_, *parser_, asio::use_awaitable);
      }
      co_return stream_text_;
    });
  }

  // Reads the stream to its end: true when it ended with the last chunk.
  bool read_stream_to_end() {
    return run([&]() -> asio::awaitable<bool> {
      stream_.expires_after(kTimeout);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
      co_return !ec && parser_->is_done();
    });
  }
  const std::string& stream_text() const { return stream_text_; }

 private:
  asio::awaitable<StringResponse> read(bool head) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    co_await bhttp::async_read(stream_, buffer_, parser, asio::use_awaitable);
    co_return parser.release();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::empty_body>> parser_;
  std::string stream_text_;
  std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> on_chunk_ =
      [this](std::uint64_t, std::string_view body, boost::system::error_code&) {
        stream_text_.append(body);
        return body.size();
      };
};

// A handler answering `text` with 200.
inline Handler reply(std::string text) {
  return [text](const Request&) -> asio::awaitable<Response> { co_return Response::text(Status::ok, text); };
}

// Items for an event stream, fed from the test thread.
using Feed = asio::experimental::concurrent_channel<void(boost::system::error_code, SseItem)>;

// Fulfils `gone` when destroyed: held only by an event source, it tells the
// test that the stream's producer state was released.
struct Released {
  explicit Released(std::shared_ptr<std::promise<void>> p) : gone(std::move(p)) {}
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { gone->set_value(); }
  std::shared_ptr<std::promise<void>> gone;
};

// A route handler streaming what is sent on `feed` until the feed is closed;
// `gone` is fulfilled when the stream's source is destroyed (one stream only).
inline Handler feed_stream(std::shared_ptr<Feed> feed, std::shared_ptr<std::promise<void>> gone,
                           StreamStop on_stop = StreamStop::end_now) {
  return [feed, gone, on_stop](const Request&) -> asio::awaitable<Response> {
    auto released = std::make_shared<Released>(gone);
    SseSource source = [feed, released]() -> asio::awaitable<std::optional<SseItem>> {
      auto [ec, item] = co_await feed->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      co_return item;
    };
    co_return Response::event_stream(std::move(source), on_stop);
  };
}

inline bool ready(std::future<void>& f) { return f.wait_for(kTimeout) == std::future_status::ready; }

}  // namespace jov::http::testing
