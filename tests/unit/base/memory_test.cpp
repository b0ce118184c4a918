// Making a block resident before it is written: nothing it holds, and
// nothing beside it, changes.
#include "base/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace jov::base {
namespace {

char pattern_at(std::size_t k) { return static_cast<char>('a' + k % 23); }

TEST(Prefault, KeepsWhatTheBlockAndItsNeighboursHold) {
  // Ranges of a written block: unaligned at either end, a page's worth, too
  // small to matter, empty, the whole block.
  constexpr std::size_t kBytes = 3 * kPrefaultBytes + 123;
  std::string block(kBytes, '\0');
  for (std::size_t k = 0; k < kBytes; ++k) block[k] = pattern_at(k);
  const struct {
    std::size_t from, bytes;
  } ranges[] = {{1, kBytes - 3}, {4093, kPrefaultBytes + 5}, {0, 100}, {17, 0}, {0, kBytes}};
  for (const auto& r : ranges) prefault(block.data() + r.from, r.bytes);
  prefault(nullptr, kBytes);
  for (std::size_t k = 0; k < kBytes; ++k) ASSERT_EQ(block[k], pattern_at(k)) << "at " << k;

  // A fresh block made resident is written and read back as any other.
  std::string fresh;
  fresh.reserve(kBytes);
  prefault(fresh.data(), fresh.capacity());
  fresh = block;
  EXPECT_EQ(fresh, block);
}

}  // namespace
}  // namespace jov::base
