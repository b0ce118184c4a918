/*
 * Turns a count of whole seconds into a steady-clock duration; any count at or above the clock's
 * largest whole-second value becomes `D::max()` instead of overflowing.
 */
#include "server/config/settings.h"

namespace jov::server::config {

std::chrono::steady_clock::duration to_duration(Seconds s) {
  using D = std::chrono::steady_clock::duration;
  constexpr auto max_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  if (s.count() >= max_secs) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(s.count())));
}

}  // namespace jov::server::config
