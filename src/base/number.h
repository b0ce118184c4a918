// Numbers given as text: the one reader of every numeric setting, from the
// environment or the command line.
//
// Two kinds of setting use it. A strict one (the daemon's HTTP and stream
// settings, the command line's numbers) refuses a value it cannot read:
// `read_count` gives the error's text and the caller names the setting. A
// lenient one (an agent's timings, the probes' deadlines, the attachment
// limits) keeps its default when its value is not a positive count:
// `read_lenient` gives the value to use and, when a value was given but not
// taken, the warning that names the variable, the value and the default, so
// the person learns the value was not taken.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace jov::base {

// A decimal count: ASCII digits only, no sign, at most `most`. Nothing is
// trimmed. Otherwise the error's text, the text quoted: "expected a
// non-negative integer, got {}" (no count at all: a "-", a unit, white
// space...), "expected a non-negative integer without a sign, got {}" (a
// "+" before a count), or "too large: at most {most}, got {}".
std::expected<std::uint64_t, std::string> read_count(std::string_view text,
                                                     std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

// A setting that keeps its default when its value cannot be taken.
struct LenientSetting {
  std::string_view name;  // the environment variable
  std::uint64_t fallback;  // the default, in the setting's unit
};

struct LenientValue {
  std::uint64_t value = 0;
  // Set when a value was given and not taken: "{name}: {value quoted} {why};
  // the default, {fallback}, is used".
  std::optional<std::string> warning;
};

// `raw`, the variable's value (unset: the default without a word), trimmed
// of white space, with one optional leading "+", then read as `read_count`
// reads; a count above 0 is taken, and anything else gives the default and
// the warning: "... is too large: at most 18446744073709551615; ..." past 64
// bits, "... is not a positive whole number; ..." for every other value (0,
// "-1", a unit, invalid UTF-8).
LenientValue read_lenient(const LenientSetting& setting, const std::optional<std::string>& raw);

// The variable's value in the process environment; unset when absent.
// Reads `getenv`: do not call while another thread changes the environment.
std::optional<std::string> env_value(std::string_view name);

}  // namespace jov::base
