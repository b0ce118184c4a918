// The version of the HTTP API's JSON records.
//
// Every top-level body the server writes starts with "v" holding
// `kWireVersion`; a client's command envelope must carry the same number.
// Constants and a pure function: thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace jov::proto {

inline constexpr std::uint32_t kWireVersion = 5;

// The refusal of a command envelope of another version:
// "command payload version {} is not supported (server speaks v{})", filled
// with the client's number and `kWireVersion`.
std::string unsupported_version(std::uint32_t client_version);

}  // namespace jov::proto
