#include "providers/split_chars.h"

#include <string_view>
#include <utility>

#include "base/text.h"

namespace jov::providers {

namespace {

char16_t half_at(std::string_view s, std::size_t at) { return s.size() < 3 ? 0 : base::surrogate_at(s, at); }

}  // namespace

std::string SplitChars::join(std::string piece) {
  if (piece.empty()) return piece;
  const char16_t front = half_at(piece, 0);
  const char16_t back = half_at(piece, piece.size() - 3);
  const bool low_front = base::is_low_surrogate(front);
  const bool high_back = base::is_high_surrogate(back);
  if (held_ == 0 && !low_front && !high_back) return piece;  // the common piece, untouched

  std::string_view rest = piece;
  std::string out;
  out.reserve(piece.size() + 1);
  if (held_ != 0 && low_front) {
    base::append_joined(out, held_, front);
    rest.remove_prefix(3);
  } else if (held_ != 0 || low_front) {
    out += "\uFFFD";
    if (low_front) rest.remove_prefix(3);
  }
  held_ = 0;
  // A piece that is one half is both its front and its back: a low one was
  // taken above, a high one is held.
  if (high_back && rest.size() >= 3) {
    held_ = back;
    rest.remove_suffix(3);
  }
  std::string middle(rest);
  base::settle_surrogates(middle, false);
  out += middle;
  return out;
}

std::string SplitChars::flush() {
  if (held_ == 0) return {};
  held_ = 0;
  return "\uFFFD";
}

}  // namespace jov::providers
