/*
 * Checks that new server ids are srv_ plus a lowercase version-4 UUID, and that user ids keep and
 * display their text unchanged.
 */
#include "proto/ids.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace jov::proto::ids {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(ServerIdNew, PrefixAndUuidV4Form) {
  const ServerId a = new_server_id();
  const std::string& s = a.str();
  // 40 is 4 for srv_ plus 36 for the UUID. Hyphens sit at 8, 13, 18 and 23, and index 14 holds the
  // version digit.
  ASSERT_EQ(s.size(), 40u) << s;
  EXPECT_EQ(s.substr(0, 4), "srv_");
  const std::string uuid = s.substr(4);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(uuid[i], '-') << s;
    } else {
      EXPECT_TRUE(is_lower_hex(uuid[i])) << s;
    }
  }
  EXPECT_EQ(uuid[14], '4') << s;
  EXPECT_NE(new_server_id(), a);
}

TEST(UserIdFrom, KeepsTheTextAndDisplaysIt) {
  EXPECT_EQ(fmt::format("{}", UserId("local")), "local");
  // Spaces and case are kept exactly as given.
  EXPECT_EQ(UserId(" Local ").str(), " Local ");
}

}  // namespace
}  // namespace jov::proto::ids
