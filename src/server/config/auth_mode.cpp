/*
 * Reads the --auth value into AuthMode, accepting surrounding space and any letter case, so " On "
 * reads as on.
 */
#include "server/config/auth_mode.h"

#include <fmt/format.h>

#include "base/text.h"

namespace jov::server::config {

std::expected<AuthMode, std::string> parse_auth_mode(std::string_view text) {
  std::string value = base::ascii_lowercase(base::trim_unicode(text));
  if (value == "auto") return AuthMode::automatic;
  if (value == "on") return AuthMode::on;
  if (value == "off") return AuthMode::off;
  return std::unexpected(
      fmt::format("unknown --auth mode {}; expected \"auto\", \"on\", or \"off\"", base::quoted(value)));
}

}  // namespace jov::server::config
