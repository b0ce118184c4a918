/*
 * Builds the refusal text for a command envelope whose version differs from kWireVersion.
 */
#include "proto/version.h"

#include <fmt/format.h>

namespace jov::proto {

std::string unsupported_version(std::uint32_t client_version) {
  return fmt::format("command payload version {} is not supported (server speaks v{})", client_version, kWireVersion);
}

}  // namespace jov::proto
