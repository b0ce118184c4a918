// The reader's error texts. Every refusal of a JSON value anywhere in the
// system is built by one of these functions, so the wording lives here only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace jov::json {

// "missing field `{}`"
std::string missing_field(std::string_view name);
// "duplicate field `{}`"
std::string duplicate_field(std::string_view name);
// "unknown variant `{}`, expected {}" with `expected` from `one_of`.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "invalid type: {}, expected {}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {}, expected {}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {}, expected {}"
std::string invalid_length(std::size_t n, std::string_view expected);

// Accepted names in declaration order between backquotes: "`a`",
// "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);
// "{expecting} with {n} elements" ("... with 1 element").
std::string with_elements(std::string_view expecting, std::size_t n);

// Surplus elements after a record's fields in an array read on the direct path.
inline constexpr std::string_view kTrailingElements = "trailing characters";
// A plain enumeration given something that is neither a name nor a
// one-key object, on the direct path.
inline constexpr std::string_view kExpectedValue = "expected value";

}  // namespace jov::json
