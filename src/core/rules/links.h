// The rule every external link of a thread passes before it is stored.
//
// Only absolute http and https addresses with a host, an optional numeric
// port and no credentials are accepted; they come back in one canonical
// form: trimmed, scheme and host in ASCII lower case, port digits and the
// rest (path, query, fragment) exactly as written. The thread-update route
// checks a new link with it before it queues the change, and the
// coordinator checks it again when it executes the update.
//
// Characters are Unicode scalar values: the length limit counts them, white
// space is the Unicode White_Space property and control characters are
// U+0000 to U+001F and U+007F to U+009F.
//
// Pure functions: no state, safe from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace jov::core {

inline constexpr std::size_t kLinkMaxChars = 2048;

struct LinkError {
  // "link must be at most 2048 characters"
  struct TooLong {
    friend bool operator==(const TooLong&, const TooLong&) = default;
  };
  // "link must be an absolute http(s) URL"
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };
  // "link scheme {scheme quoted} is not allowed; only http and https links
  // are supported"
  struct SchemeNotAllowed {
    std::string scheme;  // ASCII lower-cased
    friend bool operator==(const SchemeNotAllowed&, const SchemeNotAllowed&) = default;
  };
  // "links must not contain credentials"
  struct HasCredentials {
    friend bool operator==(const HasCredentials&, const HasCredentials&) = default;
  };
  // "link must not contain whitespace or control characters"
  struct IllegalCharacters {
    friend bool operator==(const IllegalCharacters&, const IllegalCharacters&) = default;
  };
  // "link must name a host"
  struct MissingHost {
    friend bool operator==(const MissingHost&, const MissingHost&) = default;
  };
  // "link port is not a valid number"
  struct InvalidPort {
    friend bool operator==(const InvalidPort&, const InvalidPort&) = default;
  };

  std::variant<TooLong, Malformed, SchemeNotAllowed, HasCredentials, IllegalCharacters, MissingHost, InvalidPort> value;

  // "link_too_long", "link_malformed", "link_scheme_not_allowed",
  // "link_has_credentials", "link_illegal_characters", "link_missing_host",
  // "link_invalid_port".
  std::string_view code() const;
  // The display text (above).
  std::string to_string() const;

  friend bool operator==(const LinkError&, const LinkError&) = default;
};

// The canonical form of `text`, unset when it holds no link at all (empty or
// white space only, which is no error), or the first rule it breaks.
std::expected<std::optional<std::string>, LinkError> normalize_external_link(std::string_view text);

}  // namespace jov::core

template <>
struct fmt::formatter<jov::core::LinkError> : fmt::formatter<std::string> {
  auto format(const jov::core::LinkError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
