// A string that may hold halves of characters kept by the agents' lenient
// reading (each three bytes, never valid UTF-8), written with each half shown
// as <D83D>, so that a test's expected values can be read and compared.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/text.h"

namespace jov::test {

inline std::string halves_shown(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (char16_t half = base::surrogate_at(s, i)) {
      out += fmt::format("<{:04X}>", static_cast<unsigned>(half));
      i += 3;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace jov::test
