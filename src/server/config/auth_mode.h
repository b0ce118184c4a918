// The `--auth` option: whether clients must authenticate.
//
// auto: required unless the daemon listens on a loopback address; on: always
// required; off: never (start-up refuses off on any bind that is not
// loopback). Pure and thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace jov::server::config {

enum class AuthMode { automatic, on, off };

// The text trimmed and ASCII lower-cased: "auto", "on" or "off"; anything else
// fails with "unknown --auth mode {}; expected "auto", "on", or "off"" showing
// that trimmed, lower-cased text quoted.
std::expected<AuthMode, std::string> parse_auth_mode(std::string_view text);

}  // namespace jov::server::config
