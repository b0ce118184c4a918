/*
 * Builds requests and responses. `Request::make` parses the target and fills a fresh request, and
 * the header lookups return views into its stored fields. Each Response factory sets the status
 * and a body of one kind: the response's own text, shared text, an event feed or a file. Every
 * factory except the file one also sets a content type.
 */
#include "http/message.h"

#include <fmt/format.h>

#include "http/target.h"

namespace jov::http {

std::string endpoint_text(const Endpoint& ep) {
  const auto& a = ep.address();
  // Brackets keep an IPv6 address's colons apart from the port's: "[::1]:8080" rather than
  // "::1:8080".
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

std::expected<Request, std::string> Request::make(Verb method, std::string_view target, Fields headers,
                                                  std::string body, Endpoint peer) {
  auto parts = detail::parse_target(target);
  // Whatever `parse_target` found wrong, the caller gets only this fixed text.
  if (!parts) return std::unexpected("invalid request target");
  Request r;
  r.method_ = method;
  // The target is kept as sent, while path and query come from the parsed parts.
  r.target_ = std::string(target);
  r.path_ = std::move(parts->path);
  r.query_ = std::move(parts->query);
  r.headers_ = std::move(headers);
  r.body_ = std::move(body);
  r.peer_ = peer;
  return r;
}

std::optional<std::string_view> Request::header(Field name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  // The view points into `headers_` and lasts only as long as the request and that field are
  // unchanged.
  return std::string_view(it->value());
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return std::nullopt;
  return std::string_view(it->value());
}

Response Response::text(Status status, std::string body) {
  Response r(status);
  r.headers_.set(Field::content_type, "text/plain; charset=utf-8");
  r.body_ = std::move(body);
  return r;
}

Response Response::json(Status status, std::string body) {
  Response r(status);
  r.headers_.set(Field::content_type, "application/json");
  r.body_ = std::move(body);
  return r;
}

Response Response::json(Status status, std::shared_ptr<const std::string> body) {
  Response r(status);
  r.headers_.set(Field::content_type, "application/json");
  // `body_` stays empty; `body()` reads the shared text instead.
  r.shared_body_ = std::move(body);
  return r;
}

Response Response::event_stream(SseSource source, StreamStop on_stop) {
  // The source is turned into a feed and handed to the overload below, so both overloads set the
  // same headers.
  return event_stream(feed_of(std::move(source)), on_stop);
}

Response Response::event_stream(SseFeed feed, StreamStop on_stop) {
  Response r(Status::ok);
  r.headers_.set(Field::content_type, "text/event-stream");
  r.headers_.set(Field::cache_control, "no-cache");
  r.feed_ = std::move(feed);
  r.stream_stop_ = on_stop;
  return r;
}

Response Response::file(Status status, FileBody file) {
  Response r(status);
  // Moved into shared ownership, so copies of the response share one FileBody and one descriptor.
  r.file_ = std::make_shared<FileBody>(std::move(file));
  return r;
}

}  // namespace jov::http
