/*
 * Reads decimal counts from text and turns refusals into messages. `parse_count` is the single
 * check: it strips one '+', requires digits only, then converts and applies the limit.
 * `read_count` puts that verdict into words that name the limit. `read_lenient` trims the value,
 * takes only a positive count, and otherwise returns the setting's fallback with a warning.
 * `env_value` supplies the raw text.
 */
#include "base/number.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace jov::base {

std::expected<std::uint64_t, CountFault> parse_count(std::string_view text, std::uint64_t most) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The full scan is needed because `from_chars` stops quietly at the first non-digit, so without
  // it "1ms" would read as 1; it also refuses "-1", " 1" and a lone "+".
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(CountFault::not_a_count);
  }
  std::uint64_t n = 0;
  // Digits only: the one failure left is a count past 64 bits.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // `ec` reports a value past 64 bits; `n > most` catches one that fits but is over the limit,
  // e.g. "300" with `most` 255.
  if (ec != std::errc() || n > most) return std::unexpected(CountFault::too_large);
  return n;
}

std::expected<std::uint64_t, std::string> read_count(std::string_view text, std::uint64_t most) {
  const auto n = parse_count(text, most);
  if (n) return *n;
  if (n.error() == CountFault::too_large) {
    return std::unexpected(fmt::format("too large: at most {}, got {}", most, quoted(text)));
  }
  return std::unexpected(fmt::format("expected a non-negative integer, got {}", quoted(text)));
}

LenientValue read_lenient(const LenientSetting& setting, const std::optional<std::string>& raw) {
  if (!raw) return {setting.fallback, std::nullopt};
  // The default reason covers 0, invalid UTF-8 and anything that is not a count; only overflow
  // replaces it.
  std::string why = "is not a positive whole number";
  if (is_valid_utf8(*raw)) {
    const auto n = parse_count(trim_unicode(*raw));
    if (n && *n > 0) return {*n, std::nullopt};
    if (!n && n.error() == CountFault::too_large) {
      why = fmt::format("is too large: at most {}", std::numeric_limits<std::uint64_t>::max());
    }
  }
  // `lossy_utf8` makes invalid bytes show as U+FFFD in the warning rather than raw.
  return {setting.fallback, fmt::format("{}: {} {}; the default, {}, is used", setting.name, quoted(lossy_utf8(*raw)),
                                        why, setting.fallback)};
}

std::optional<std::string> env_value(std::string_view name) {
  // The copy exists because `getenv` needs a NUL-terminated name, which a string_view need not be.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace jov::base
