/*
 * Checks how a request head delimits its body through Transfer-Encoding. The internal `codings_of`
 * collects the codings of every Transfer-Encoding field in field order, and `check_framing` judges
 * that list. It refuses HTTP/1.0 use, an empty list, and chunked that is missing from the end or
 * repeated, and it answers 501 for any coding stacked under chunked.
 */
#include "http/framing.h"

#include <string_view>
#include <vector>

#include "base/text.h"

namespace jov::http {
namespace {

constexpr std::string_view kWhitespace = " \t";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhitespace);
  // `last` always exists once `first` does, so the result is never empty here: "  a\t" gives first
  // 2, last 2, substr(2, 1) = "a".
  return s.substr(first, last - first + 1);
}

// The codings of every Transfer-Encoding field, in order; empty list
// elements (allowed by the list syntax) are skipped.
std::vector<std::string_view> codings_of(const Fields& headers) {
  std::vector<std::string_view> out;
  for (const auto& field : headers) {
    if (field.name() != Field::transfer_encoding) continue;
    std::string_view value(field.value().data(), field.value().size());
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view item = trimmed(value.substr(0, comma));
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      // Drops the item and its comma: "gzip, chunked" yields "gzip", then " chunked", which trims
      // to "chunked".
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

FramingRefusal bad(std::string text) { return FramingRefusal{Status::bad_request, std::move(text)}; }

}  // namespace

std::optional<FramingRefusal> check_framing(const Fields& headers, unsigned version) {
  // With no Transfer-Encoding, the body's framing is left to Content-Length and nothing is refused
  // here.
  if (headers.find(Field::transfer_encoding) == headers.end()) return std::nullopt;
  // The version is major × 10 + minor, as Beast encodes it, so HTTP/1.0 is 10.
  if (version < 11) return bad("transfer-encoding in an HTTP/1.0 request");
  const std::vector<std::string_view> codings = codings_of(headers);
  // Reached when every field value is blank or only commas, as in "Transfer-Encoding: , ,".
  if (codings.empty()) return bad("empty transfer-encoding");
  if (!base::ascii_iequals(codings.back(), "chunked")) return bad("chunked must be the last transfer coding");
  // Stops before the last item, already known to be chunked: "chunked, chunked" matches at index
  // 0.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (base::ascii_iequals(codings[i], "chunked")) return bad("chunked applied more than once");
  }
  // Chunked is last and appears nowhere else, so any further item is another coding: "gzip,
  // chunked" gets 501.
  if (codings.size() > 1) return FramingRefusal{Status::not_implemented, "unsupported transfer coding"};
  return std::nullopt;
}

}  // namespace jov::http
