/*
 * Checks a user-supplied link and rewrites it as one canonical absolute http or https URL, or
 * reports the first rule it breaks as a `LinkError`. `LinkError::code` and `to_string` give that
 * error's code and text. `normalize_external_link` trims the text, limits its length and rejects
 * white space and control characters. It then splits off scheme, authority, host and port by plain
 * string search and rebuilds the link with scheme and host in ASCII lower case. Blank input yields
 * an empty optional rather than an error.
 */
#include "core/rules/links.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "base/overloaded.h"
#include "base/text.h"

namespace jov::core {
namespace {

// Covers C0 controls, DEL and the C1 range 0x80 to 0x9F.
bool is_link_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

// Whether any character of `s` is white space or a control character; with
// `host_rule` also the five characters a host may not hold.
bool has_forbidden(std::string_view s, bool host_rule) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    // U8_NEXT advances `i` even over ill-formed UTF-8 and sets `c` negative for it. Invalid bytes
    // are therefore skipped here rather than rejected.
    if (c < 0) continue;  // not a character: neither white space nor control
    if (is_link_control(c) || u_isUWhiteSpace(c)) return true;
    if (host_rule && (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`')) return true;
  }
  return false;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

template <class Case, class... Args>
std::unexpected<LinkError> fail(Args&&... args) {
  // Builds the error case from the arguments: `fail<SchemeNotAllowed>(scheme)` yields an
  // unexpected that holds that case with its scheme.
  return std::unexpected(LinkError{Case{std::forward<Args>(args)...}});
}

}  // namespace

std::string_view LinkError::code() const {
  return std::visit(base::Overloaded{
                        [](const TooLong&) { return "link_too_long"; },
                        [](const Malformed&) { return "link_malformed"; },
                        [](const SchemeNotAllowed&) { return "link_scheme_not_allowed"; },
                        [](const HasCredentials&) { return "link_has_credentials"; },
                        [](const IllegalCharacters&) { return "link_illegal_characters"; },
                        [](const MissingHost&) { return "link_missing_host"; },
                        [](const InvalidPort&) { return "link_invalid_port"; },
                    },
                    value);
}

std::string LinkError::to_string() const {
  return std::visit(base::Overloaded{
                        [](const TooLong&) { return fmt::format("link must be at most {} characters", kLinkMaxChars); },
                        [](const Malformed&) { return std::string("link must be an absolute http(s) URL"); },
                        [](const SchemeNotAllowed& e) {
                          return fmt::format("link scheme {} is not allowed; only http and https links are supported",
                                             base::quoted(e.scheme));
                        },
                        [](const HasCredentials&) { return std::string("links must not contain credentials"); },
                        [](const IllegalCharacters&) {
                          return std::string("link must not contain whitespace or control characters");
                        },
                        [](const MissingHost&) { return std::string("link must name a host"); },
                        [](const InvalidPort&) { return std::string("link port is not a valid number"); },
                    },
                    value);
}

std::expected<std::optional<std::string>, LinkError> normalize_external_link(std::string_view text) {
  const std::string link = base::trim_unicode(text);
  if (link.empty()) return std::nullopt;
  // The length is counted in characters, not bytes, after trimming.
  if (base::char_count(link) > kLinkMaxChars) return fail<LinkError::TooLong>();
  if (has_forbidden(link, false)) return fail<LinkError::IllegalCharacters>();

  const std::string_view whole = link;
  const std::size_t separator = whole.find("://");
  if (separator == std::string_view::npos) {
    const std::size_t colon = whole.find(':');
    // Without "://", a colon after a valid scheme name still gets the scheme error. "mailto:x@y"
    // reports "mailto" and "localhost:8080" reports "localhost". "example.com" (no colon) and ":x"
    // are malformed.
    if (colon == std::string_view::npos || colon == 0) return fail<LinkError::Malformed>();
    const std::string_view scheme = whole.substr(0, colon);
    for (char c : scheme) {
      if (!is_scheme_char(c)) return fail<LinkError::Malformed>();
    }
    return fail<LinkError::SchemeNotAllowed>(base::ascii_lowercase(scheme));
  }
  std::string scheme = base::ascii_lowercase(whole.substr(0, separator));
  if (scheme != "http" && scheme != "https") return fail<LinkError::SchemeNotAllowed>(std::move(scheme));

  const std::string_view rest = whole.substr(separator + 3);
  // The authority ends at the first "/", "?" or "#". The remainder, starting with that character,
  // is appended unchanged.
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view remainder =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.empty()) return fail<LinkError::MissingHost>();
  // Any "@" in the authority is treated as user information.
  if (authority.find('@') != std::string_view::npos) return fail<LinkError::HasCredentials>();

  std::string_view host;
  std::optional<std::string_view> port;
  const bool bracketed = authority.front() == '[';
  // A bracketed host keeps its brackets. After "]", only nothing or ":port" may follow.
  if (bracketed) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail<LinkError::MissingHost>();
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail<LinkError::MissingHost>();
      port = after.substr(1);
    }
  } else {
    // The last colon separates the port. With no colon, substr takes the whole authority as the
    // host.
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }

  if (host.empty()) return fail<LinkError::MissingHost>();
  if (port && (port->empty() || !all_digits(*port))) return fail<LinkError::InvalidPort>();
  // White space and controls were already rejected for the whole link, so this check adds only the
  // five host characters.
  if (has_forbidden(host, true)) return fail<LinkError::IllegalCharacters>();
  if (!bracketed && host.find(':') != std::string_view::npos) return fail<LinkError::Malformed>();

  // Only scheme and host are lower-cased. The port keeps its digits as given, and path, query and
  // fragment keep their case.
  std::string canonical = scheme + "://" + base::ascii_lowercase(host);
  if (port) {
    canonical += ':';
    canonical += *port;
  }
  canonical += remainder;
  return canonical;
}

}  // namespace jov::core
