/*
 * Converts system-clock instants to unsigned milliseconds since the Unix epoch, clamping every
 * instant before the epoch to zero, and reads the current time through that same conversion.
 */
#include "base/clock.h"

namespace jov::base {

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since < decltype(since)::zero()) return 0;
  // Whole seconds are split off first so the remainder is under one second before it is cut down
  // to milliseconds.
  const auto whole = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - whole);
  return static_cast<std::uint64_t>(whole.count()) * 1000 + static_cast<std::uint64_t>(nanos.count() / 1'000'000);
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace jov::base
