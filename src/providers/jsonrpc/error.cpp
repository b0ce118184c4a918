/*
 * Formats the JSON-RPC layer's error texts: an Error's message with its optional data, durations
 * in short units, and OS error codes with their number.
 */
#include "providers/jsonrpc/error.h"

#include <chrono>

#include <fmt/format.h>

#include "json/write.h"

namespace jov::providers::jsonrpc {

std::string Error::to_string() const {
  if (!data || data->is_null()) return message;
  if (data->is_string()) return message + ": " + data->as_string();
  return message + ": " + json::to_text(*data);
}

// The duration is truncated to whole milliseconds. For example, 999 gives "999ms", 30000 gives
// "30s", 2500 pads to "500" and trims to "2.5s", and 1250 gives "1.25s".
std::string compact_duration(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace jov::providers::jsonrpc
