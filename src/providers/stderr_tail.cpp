/*
 * Keeps a bounded deque of the newest stderr lines: push cuts each line, appends it under the
 * mutex and drops the oldest while the policy's line count or byte total is exceeded; joined
 * copies the lines out.
 */
#include "providers/stderr_tail.h"

#include <utility>

#include "base/text.h"

namespace jov::providers {

std::string StderrTail::cut(std::string_view line) const {
  if (policy_.line_unit == StderrTailPolicy::Unit::chars) return base::truncate_chars(line, policy_.line_limit);
  if (line.size() <= policy_.line_limit) return std::string(line);
  // The ellipsis's three bytes come on top of the cut part.
  std::string out(base::cut_at_char_boundary(line, policy_.line_limit));
  out += "\u2026";
  return out;
}

void StderrTail::push(std::string_view line) {
  std::string kept = cut(base::lossy_utf8(line));
  std::lock_guard lock(mu_);
  // The +1 counts each line's newline: lines "ab" and "c" count 5 bytes.
  bytes_ += kept.size() + 1;
  lines_.push_back(std::move(kept));
  // The count bound goes first; the byte bound then keeps at least the newest line, even one
  // larger than total_bytes alone.
  const auto drop_oldest = [this] {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
  };
  while (lines_.size() > policy_.lines) drop_oldest();
  while (policy_.total_bytes != 0 && lines_.size() > 1 && bytes_ > policy_.total_bytes) drop_oldest();
}

std::string StderrTail::joined() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

// Cut after joining, so the newlines count towards max_chars.
std::string StderrTail::joined(std::size_t max_chars) const {
  const std::string all = joined();
  return std::string(base::take_chars(all, max_chars));
}

}  // namespace jov::providers
