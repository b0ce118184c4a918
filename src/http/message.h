// The request a handler reads and the response it returns.
//
// A Request is built by the server from its head, and gets its body once the
// route's head checks have let it go on (Request::make builds a complete one,
// for handlers tested without a socket); head checks and middleware may
// attach extensions to it, handlers only read it. A Response is a plain value: a
// status, header fields and either a complete body or an event-stream source.
//
// Neither type is thread-safe; each belongs to one request's task.
#pragma once

#include <any>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "http/sse.h"

namespace jov::http {

using Verb = boost::beast::http::verb;
using Status = boost::beast::http::status;
using Field = boost::beast::http::field;
using Fields = boost::beast::http::fields;
using Endpoint = boost::asio::ip::tcp::endpoint;

// "host:port", an IPv6 host in brackets ("[::1]:8080"), for messages and
// the Host header.
std::string endpoint_text(const Endpoint& ep);

// Request bodies above this many bytes are not read unless a route allows more.
inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

namespace detail {
class Connection;
}
class Router;

class Request {
 public:
  // A request with a complete body. Fails with a short text when `target` is
  // not an origin-form ("/path?query"), absolute-form or "*" request target.
  static std::expected<Request, std::string> make(Verb method, std::string_view target, Fields headers = {},
                                                  std::string body = {}, Endpoint peer = {});

  Verb method() const { return method_; }
  // The request target as sent.
  const std::string& target() const { return target_; }
  // The path of the target, still percent-encoded; "/" at least.
  const std::string& path() const { return path_; }
  // The query of the target without its "?", still percent-encoded; unset
  // when the target has no "?".
  const std::optional<std::string>& raw_query() const { return query_; }

  const Fields& headers() const { return headers_; }
  // The value of the first header field called `name` (any letter case).
  std::optional<std::string_view> header(Field name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  // The body; empty when it was over the limit (see body_too_large()).
  const std::string& body() const { return body_; }
  // True when the body was longer than the route's limit and was not read.
  bool body_too_large() const { return body_too_large_; }
  // The route's body limit in bytes.
  std::size_t body_limit() const { return body_limit_; }

  // The address of the connected client.
  const Endpoint& peer() const { return peer_; }

  // Whether a head check has vouched for the caller: checked its
  // credentials, or found that the server asks for none. The body of a
  // request no check vouched for draws on the server's allowance for
  // strangers, not on its body budget (http/server.h), so that callers
  // without credentials can never take the room of those with them.
  bool vouched() const { return vouched_; }
  // Called by a head check that vouches for the caller.
  void vouch() { vouched_ = true; }

  // The matched route's path parameters as (name, percent-encoded value), in
  // the order of the pattern; read them decoded with `path_param` (extract.h).
  const std::vector<std::pair<std::string, std::string>>& raw_params() const { return params_; }

  // Request extensions: values that head checks and middleware attach for
  // handlers, one per type. Setting a type again replaces its value.
  template <class T>
  void set_extension(T value) {
    for (std::any& a : extensions_) {
      if (T* p = std::any_cast<T>(&a)) {
        *p = std::move(value);
        return;
      }
    }
    extensions_.emplace_back(std::move(value));
  }
  template <class T>
  const T* extension() const {
    for (const std::any& a : extensions_) {
      if (const T* p = std::any_cast<T>(&a)) return p;
    }
    return nullptr;
  }

 private:
  friend class Router;
  friend class detail::Connection;
  Request() = default;

  Verb method_ = Verb::get;
  std::string target_;
  std::string path_;
  std::optional<std::string> query_;
  Fields headers_;
  std::string body_;
  bool body_too_large_ = false;
  std::size_t body_limit_ = kDefaultBodyLimit;
  Endpoint peer_;
  bool vouched_ = false;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::any> extensions_;
};

// What an event stream does when the server starts to stop.
enum class StreamStop {
  end_now,  // end after the item being written
  drain,    // keep streaming until the source ends by itself, within the grace period
};

// A response body read from an open file: `size` bytes from the
// descriptor's current offset, sent as they are read.
struct FileBody {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};

class Response {
 public:
  explicit Response(Status status = Status::ok) : status_(status) {}

  // Content-type "text/plain; charset=utf-8".
  static Response text(Status status, std::string body);
  // Content-type "application/json".
  static Response json(Status status, std::string body);
  // The same with a body shared with other responses (one rendering sent to
  // several clients); it is sent from the shared text, never copied.
  static Response json(Status status, std::shared_ptr<const std::string> body);
  // Status 200 with content-type "text/event-stream" and cache-control
  // "no-cache"; the header is sent at once and each item as it comes.
  static Response event_stream(SseSource source, StreamStop on_stop = StreamStop::end_now);
  static Response event_stream(SseFeed feed, StreamStop on_stop = StreamStop::end_now);
  // `status` with the file's bytes as the body, streamed with a
  // content-length of `file.size`; the headers are the caller's. Should the
  // file end early, the connection is closed after what could be sent.
  static Response file(Status status, FileBody file);

  Status status() const { return status_; }
  void set_status(Status status) { status_ = status; }
  Fields& headers() { return headers_; }
  const Fields& headers() const { return headers_; }
  // The body, shared or the response's own; read in place (a shared body
  // is never copied out: the answer is written from it).
  const std::string& body() const { return shared_body_ ? *shared_body_ : body_; }
  void set_body(std::string body) {
    shared_body_.reset();
    body_ = std::move(body);
  }
  // The shared body; null when the body is the response's own.
  const std::shared_ptr<const std::string>& shared_body() const { return shared_body_; }

  bool is_event_stream() const { return static_cast<bool>(feed_.next); }
  StreamStop stream_stop() const { return stream_stop_; }
  // The event feed; empty for a plain response.
  SseFeed& feed() { return feed_; }

  // The file to send as the body; null for a plain response.
  const std::shared_ptr<FileBody>& file_body() const { return file_; }

 private:
  Status status_;
  Fields headers_;
  std::string body_;
  std::shared_ptr<const std::string> shared_body_;  // when set, the body (body_ unused)
  SseFeed feed_;
  std::shared_ptr<FileBody> file_;  // shared: a Response stays copyable
  StreamStop stream_stop_ = StreamStop::end_now;
};

}  // namespace jov::http
