// What this build is: the release version, its label and channel.
#pragma once

#include <string_view>

namespace jov::buildinfo {

inline constexpr std::string_view kVersion = "0.0.6";
inline constexpr std::string_view kLabel = "v0.0.6-beta";
inline constexpr std::string_view kRevision = "117ccdf";
inline constexpr std::string_view kChannel = "prod";

// "vize v0.0.6-beta (117ccdf)"
std::string_view version_line();

}  // namespace jov::buildinfo
