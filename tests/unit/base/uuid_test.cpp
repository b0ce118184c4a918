/*
 * Draws 200 version-4 UUIDs and checks the 36-character lowercase 8-4-4-4-12 layout, the version
 * digit 4 at index 14, a variant digit among 8, 9, a, b at index 19, and that no draw repeats.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace jov::base {
namespace {

TEST(UuidV4, CanonicalLowercaseFormWithVersionAndVariant) {
  std::set<char> variants;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        ASSERT_EQ(id[at], '-') << id;
      } else {
        ASSERT_NE(std::string("0123456789abcdef").find(id[at]), std::string::npos) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    variants.insert(id[19]);
    seen.insert(id);
  }
  // A repeat among 200 draws with this many random bits would point to a broken source, not
  // chance.
  EXPECT_EQ(seen.size(), 200u);
  // The two low variant bits stay random.
  EXPECT_EQ(variants.size(), 4u);
}

}  // namespace
}  // namespace jov::base
