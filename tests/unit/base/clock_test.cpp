/*
 * Checks that ms_since_epoch turns a system_clock time point into a whole count of milliseconds,
 * dropping any fraction and giving 0 for every point before the epoch, and that now_ms reads the
 * same system clock.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace jov::base {
namespace {

using namespace std::chrono;

TEST(MsSinceEpoch, TruncatesAndClampsAtEpoch) {
  struct Case {
    nanoseconds since_epoch;
    std::uint64_t ms;
  };
  // Fractions truncate: 1s + 999,900us is 1,999.9 ms, so 1999 is expected. The dated case is
  // 2024-01-02 03:04:05.678999 UTC, whose .678999 s also truncates to 678 ms.
  const Case cases[] = {
      {0ns, 0},
      {999'999ns, 0},
      {1ms, 1},
      {1s + 999'900us, 1999},
      {-1ns, 0},
      {-500ms, 0},
      {-1500ms, 0},
      {-100s, 0},
      {sys_days{2024y / January / 2}.time_since_epoch() + 3h + 4min + 5s + 678'999us, 1'704'164'645'678},
  };
  for (const Case& c : cases) {
    // duration_cast truncates toward zero to the clock's own tick, so a value like -1ns may
    // already reach ms_since_epoch as zero; the negative cases still expect 0.
    const system_clock::time_point t{duration_cast<system_clock::duration>(c.since_epoch)};
    EXPECT_EQ(ms_since_epoch(t), c.ms) << c.since_epoch.count() << "ns";
  }
}

// now_ms is read between two direct clock readings, so its value must fall between them.
TEST(NowMs, FollowsSystemClock) {
  const std::uint64_t before = ms_since_epoch(system_clock::now());
  const std::uint64_t now = now_ms();
  const std::uint64_t after = ms_since_epoch(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace jov::base
