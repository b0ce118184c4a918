// Numbers given as text: the one reader of every numeric setting, from the
// environment or the command line. A count is written as one optional
// leading "+", then one or more ASCII digits (`parse_count`); every number
// of the daemon is read by it.
//
// Two kinds of setting use it. A strict one (the daemon's HTTP and stream
// settings, the command line's numbers) refuses a value it cannot read: the
// command line words the refusal itself, and the environment's settings take
// the error's text from `read_count`, the caller naming the setting. A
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

// Why a text is no count within its limit.
enum class CountFault {
  not_a_count,  // not one optional "+" and digits: empty, "+", "-1", "1ms", " 1"...
  too_large,    // a count past `most`, or past 64 bits
};

// A decimal count: one optional leading "+", then one or more ASCII digits,
// of at most `most`. Nothing is trimmed.
std::expected<std::uint64_t, CountFault> parse_count(std::string_view text,
                                                     std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

// `parse_count`, with the error's text, the text quoted: "expected a
// non-negative integer, got {}" (no count at all) or "too large: at most
// {most}, got {}".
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
// of white space, then read by `parse_count`; a count above 0 is taken, and anything else gives the default and
// the warning: "... is too large: at most 18446744073709551615; ..." past 64
// bits, "... is not a positive whole number; ..." for every other value (0,
// "-1", a unit, invalid UTF-8).
LenientValue read_lenient(const LenientSetting& setting, const std::optional<std::string>& raw);

// The variable's value in the process environment; unset when absent.
// Reads `getenv`: do not call while another thread changes the environment.
std::optional<std::string> env_value(std::string_view name);

}  // namespace jov::base
