/*
 * Formats the reader's refusal messages with fmt, each a fixed wording around backquoted names or
 * counts.
 */
#include "json/errors.h"

#include <fmt/format.h>

namespace jov::json {

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  // An empty list of names gets its own wording instead of the text from one_of.
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  // From three names on, a comma goes before every name but the first, with no "or" before the
  // last.
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  // Only exactly 1 takes the singular, so 0 reads "0 elements in sequence".
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

std::string with_elements(std::string_view expecting, std::size_t n) {
  // The same singular rule applies here: with_elements("array", 2) gives "array with 2 elements".
  return n == 1 ? fmt::format("{} with 1 element", expecting) : fmt::format("{} with {} elements", expecting, n);
}

}  // namespace jov::json
