// Parsing of numbers given as text (settings from the environment, say).
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace jov::base {

// A positive decimal count: one optional leading "+", then ASCII digits
// only, within 64 bits, not zero. White space is not skipped (trim first);
// anything else gives nullopt.
std::optional<std::uint64_t> parse_positive(std::string_view text);

}  // namespace jov::base
