// Splitting a request target into its path and query (Boost.URL grammar).
// Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace jov::http::detail {

struct Target {
  std::string path;                  // percent-encoded, "/" at least ("*" for "OPTIONS *")
  std::optional<std::string> query;  // percent-encoded, without "?"
};

// Accepts origin-form ("/a/b?q"), absolute-form ("http://host/a?q") and "*";
// refuses anything else, including bad percent escapes and fragments.
std::optional<Target> parse_target(std::string_view target);

}  // namespace jov::http::detail
