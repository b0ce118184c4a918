/*
 * Rate-limits reports of unusable lines: take reports the first in_full in full, then counts the
 * rest, keeping the last text and whether any came during a turn; due and flush turn the count
 * into one summary and reset it, and due_at tells the timer when.
 */
#include "providers/unusable_lines.h"

#include <utility>

#include <fmt/format.h>

namespace jov::providers {

std::string unusable_notification(std::string_view peer, std::string_view method, std::string_view why) {
  return fmt::format("{} sent a notification that could not be used ({}: {})", peer, method, why);
}

UnusableLines::UnusableLines(std::string peer, Limits limits) : peer_(std::move(peer)), limits_(limits) {}

std::optional<UnusableLines::Report> UnusableLines::take(std::string what, rt::TimePoint now, bool to_thread) {
  // in_full_ never resets, so after the first in_full lines of a session every later one is
  // counted.
  if (in_full_ < limits_.in_full) {
    ++in_full_;
    return Report{std::move(what), to_thread};
  }
  // The due time is set by the first counted line only; saturating_add keeps a huge `every` from
  // overflowing.
  if (counted_ == 0) due_ = rt::saturating_add(now, limits_.every);
  ++counted_;
  to_thread_ = to_thread_ || to_thread;
  last_ = std::move(what);
  return std::nullopt;
}

std::optional<UnusableLines::Report> UnusableLines::due(rt::TimePoint now) {
  if (counted_ == 0 || now < due_) return std::nullopt;
  return flush();
}

std::optional<UnusableLines::Report> UnusableLines::flush() {
  if (counted_ == 0) return std::nullopt;
  Report summary{fmt::format("{} sent {} more {} that could not be read or used; the last of them: {}", peer_, counted_,
                             counted_ == 1 ? "line" : "lines", last_),
                 to_thread_};
  // Reset so the next counted line starts a new window with a fresh due time.
  counted_ = 0;
  to_thread_ = false;
  last_.clear();
  return summary;
}

std::optional<rt::TimePoint> UnusableLines::due_at() const {
  if (counted_ == 0) return std::nullopt;
  return due_;
}

}  // namespace jov::providers
