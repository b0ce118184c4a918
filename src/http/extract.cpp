/*
 * Builds the rejections and error answers shared by every extractor, and reads path parameters and
 * query strings out of a request. Query::of decodes all pairs once. text() then scans every pair
 * for a key, and u64() builds on text(). Query failures borrow the JSON layer's error texts, so
 * they read like JSON deserialization errors.
 */
#include "http/extract.h"

#include <fmt/format.h>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>

#include "base/text.h"
#include "json/errors.h"
#include "json/shape.h"
#include "json/write.h"

namespace jov::http {
namespace {

Rejection bad_request(std::string message) { return Rejection{Status::bad_request, "bad_request", std::move(message)}; }

Rejection query_rejection(std::string_view detail) {
  return bad_request(fmt::format("failed to deserialize query string: {}", detail));
}

// "application/json" or "application/<anything>+json", parameters ignored.
bool is_json_content_type(std::string_view value) {
  // The media type before any parameter, trimmed of spaces and tabs, is compared lowercased.
  // "Application/Problem+JSON; charset=utf-8" gives the subtype "problem+json" and passes.
  // "application/+json" has a subtype of exactly five bytes and fails.
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  std::string lower = base::ascii_lowercase(media);
  if (!lower.starts_with("application/")) return false;
  std::string_view subtype = std::string_view(lower).substr(std::string_view("application/").size());
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

// The body of an error this layer answers by itself (the wire version is 5).
struct ErrorBody {
  // Never set by error_body, so every error body carries 5.
  std::uint32_t v = 5;
  std::string_view error;
  std::string_view message;
};
constexpr json::Field<ErrorBody> kErrorBodyFields[] = {
    json::written<&ErrorBody::v>("v"),
    json::written<&ErrorBody::error>("error"),
    json::written<&ErrorBody::message>("message"),
};
constexpr json::Shape<ErrorBody> kErrorBody{"struct ErrorBody", kErrorBodyFields};
void write_json(json::Writer& w, const ErrorBody& x) { json::write_record(w, x, kErrorBody); }

}  // namespace

std::string error_body(std::string_view code, std::string_view message) {
  return json::to_text(ErrorBody{.error = code, .message = message});
}

Response json_error(Status status, std::string_view code, std::string_view message) {
  return Response::json(status, error_body(code, message));
}

Response json_error(const Rejection& rejection) {
  return json_error(rejection.status, rejection.code, rejection.message);
}

Response text_error(const Rejection& rejection) { return Response::text(rejection.status, rejection.message); }

bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    // Every byte of a multibyte UTF-8 sequence is above 126, so any non-ASCII text fails, and so
    // does DEL (127).
    if ((c < 32 || c > 126) && c != '\t') return false;
  }
  return true;
}

std::expected<std::string, Rejection> path_param(const Request& req, std::string_view name) {
  // The first pair whose key matches decides the result. A malformed escape such as "%zz", or
  // bytes like "%FF" that decode to invalid UTF-8, give 400, while "%C3%A9" decodes to "é".
  for (const auto& [key, raw] : req.raw_params()) {
    if (key != name) continue;
    auto encoded = boost::urls::make_pct_string_view(raw);
    if (encoded) {
      std::string decoded = encoded->decode();
      if (base::is_valid_utf8(decoded)) return decoded;
    }
    return std::unexpected(bad_request(fmt::format("invalid URL: path parameter `{}` is not valid UTF-8", name)));
  }
  // Reached only when no pair has the key.
  return std::unexpected(
      Rejection{Status::internal_server_error, "internal", fmt::format("route has no path parameter `{}`", name)});
}

Query Query::of(const Request& req) {
  Query q;
  if (!req.raw_query()) return q;
  // The server has already checked the target with the URL grammar, so the
  // query parses; a request made by hand may still carry a bad one.
  if (!boost::urls::parse_query(*req.raw_query())) return q;
  boost::urls::encoding_opts opts;
  // "a+b=c+d" becomes the pair ("a b", "c d").
  opts.space_as_plus = true;
  for (auto param : boost::urls::params_view(*req.raw_query(), opts)) {
    q.pairs_.emplace_back(std::move(param.key), std::move(param.value));
  }
  return q;
}

std::expected<std::optional<std::string>, Rejection> Query::text(std::string_view key) const {
  const std::string* found = nullptr;
  for (const auto& [k, v] : pairs_) {
    if (k != key) continue;
    // The scan continues past the first match, so "?k=1&k=2" is rejected even though the first
    // value is valid.
    if (found) return std::unexpected(query_rejection(json::duplicate_field(key)));
    found = &v;
  }
  // An absent key is a success holding an empty optional.
  if (!found) return std::optional<std::string>();
  if (!base::is_valid_utf8(*found)) return std::unexpected(query_rejection(fmt::format("{}: invalid UTF-8", key)));
  return std::optional<std::string>(*found);
}

std::expected<std::optional<std::uint64_t>, Rejection> Query::u64(std::string_view key) const {
  auto text = this->text(key);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<std::uint64_t>();
  const std::string& s = **text;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars alone would accept "12abc" as 12; the digit check together with the end check
  // rejects it, along with an empty value and any sign. "007" gives 7. "18446744073709551616"
  // overflows, sets ec and is rejected.
  bool digits_only = !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  if (!digits_only || ec != std::errc() || end != s.data() + s.size()) {
    std::string found = fmt::format("string {}", base::quoted(s));
    return std::unexpected(query_rejection(fmt::format("{}: {}", key, json::invalid_value(found, "u64"))));
  }
  return std::optional<std::uint64_t>(n);
}

namespace detail {

std::optional<Rejection> check_json_body(const Request& req) {
  auto type = req.header(Field::content_type);
  if (!type || !is_json_content_type(*type)) {
    return bad_request("expected request with `Content-Type: application/json`");
  }
  // Tested after the content type, so a wrong type is reported first even when the body is also
  // too large.
  if (req.body_too_large()) {
    return bad_request(
        fmt::format("failed to read the request body: it is larger than the limit of {} bytes", req.body_limit()));
  }
  return std::nullopt;
}

// Both wrappers keep the JSON layer's own text after a fixed prefix, and both answer 400.
Rejection syntax_rejection(const json::SyntaxError& e) {
  return bad_request(fmt::format("failed to parse the request body as JSON: {}", e.to_string()));
}

Rejection data_rejection(const json::ReadError& e) {
  return bad_request(fmt::format("failed to deserialize the JSON body into the target type: {}", e.to_string()));
}

}  // namespace detail
}  // namespace jov::http
