// Extractors: reading typed values out of a request, or a rejection.
//
// Each extractor returns the value or a `Rejection` (status, error code and
// text), so a handler runs its checks in the order it chooses and answers a
// rejection in the form its API wants: `json_error` for the JSON error body,
// `text_error` for a plain-text answer. All rejection texts are built in
// extract.cpp.
//
// Pure functions of the request; thread-safe for distinct requests.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.h"
#include "json/parse.h"
#include "json/read.h"

namespace jov::http {

struct Rejection {
  Status status = Status::bad_request;
  std::string code = "bad_request";
  std::string message;
};

// --- error answers --------------------------------------------------------

// {"v":5,"error":code,"message":message}, compact.
std::string error_body(std::string_view code, std::string_view message);
// `status` with content-type application/json and error_body(code, message).
Response json_error(Status status, std::string_view code, std::string_view message);
Response json_error(const Rejection& rejection);
// The rejection's status and its message as text/plain.
Response text_error(const Rejection& rejection);

// --- headers --------------------------------------------------------------

// True when every byte is visible ASCII (32 to 126) or a tab.
bool is_visible_ascii(std::string_view s);

// --- path parameters ------------------------------------------------------

// The matched route's parameter `name`, percent-decoded. Rejected when the
// decoded bytes are not UTF-8 (400), or when the route has no such
// parameter (500, a programming error).
std::expected<std::string, Rejection> path_param(const Request& req, std::string_view name);

// --- query string ---------------------------------------------------------

// The query's key/value pairs in order, percent-decoded, "+" read as a space;
// a key without "=" has an empty value. Absent query: no pairs.
class Query {
 public:
  static Query of(const Request& req);

  // The value of `key`; unset when absent. Rejected when the key is given
  // more than once or its value is not UTF-8.
  std::expected<std::optional<std::string>, Rejection> text(std::string_view key) const;
  // The same, read as an unsigned 64-bit decimal number (digits only).
  std::expected<std::optional<std::uint64_t>, Rejection> u64(std::string_view key) const;

  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// --- JSON body ------------------------------------------------------------

namespace detail {
// Content type and size checks shared by every json_body<T>.
std::optional<Rejection> check_json_body(const Request& req);
Rejection syntax_rejection(const json::SyntaxError& e);
Rejection data_rejection(const json::ReadError& e);
}  // namespace detail

// The body read as T with the JSON reader. Rejected (400 "bad_request") when
// the content type is not JSON ("application/json" or "application/...+json"),
// the body was over the route's limit, the bytes are not JSON, or the value
// does not fit T; the last names the offending member's path.
template <class T>
std::expected<T, Rejection> json_body(const Request& req) {
  if (auto refused = detail::check_json_body(req)) return std::unexpected(std::move(*refused));
  auto parsed = json::parse(req.body());
  if (!parsed) return std::unexpected(detail::syntax_rejection(parsed.error()));
  auto value = json::from_value<T>(*parsed);
  if (!value) return std::unexpected(detail::data_rejection(value.error()));
  return std::move(*value);
}

}  // namespace jov::http
