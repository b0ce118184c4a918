#include "base/number.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"

namespace jov::base {

std::expected<std::uint64_t, std::string> read_count(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t n = 0;
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (ok) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!ok) return std::unexpected(fmt::format("expected a non-negative integer, got {}", quoted(text)));
  return n;
}

LenientValue read_lenient(const LenientSetting& setting, const std::optional<std::string>& raw) {
  if (!raw) return {setting.fallback, std::nullopt};
  if (is_valid_utf8(*raw)) {
    if (auto n = read_count(trim_unicode(*raw)); n && *n > 0) return {*n, std::nullopt};
  }
  return {setting.fallback, fmt::format("{}: {} is not a positive whole number; the default, {}, is used", setting.name,
                                        quoted(lossy_utf8(*raw)), setting.fallback)};
}

std::optional<std::string> env_value(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace jov::base
