/*
 * Runs each StderrTail test once per policy, kCodexStderrTail and kAcpStderrTail. StderrTail keeps
 * the newest pushed lines up to policy.lines, cuts a long line and marks the cut with an ellipsis,
 * and replaces bytes that are not valid UTF-8 with U+FFFD; joined() returns the kept lines
 * separated by newlines. PolicyCase carries the expectations where the two policies differ.
 */
#include "providers/stderr_tail.h"

#include <gtest/gtest.h>

#include <string>

namespace jov::providers {
namespace {

// One run of every case per protocol: the same tail under each policy, and
// what that policy makes of the inputs where the two differ.
struct PolicyCase {
  // Appended to the test names by the instantiation's name generator.
  const char* name;
  StderrTailPolicy policy;
  std::size_t kept_of_30_lines_of_100_bytes;  // Codex: all 30 fit 4096 bytes; ACP: its 20 lines
  std::string e_acute_x300;                   // 600 bytes, 300 characters
  std::string a511_e_acute_zz;                // the 512th byte falls inside the é
};

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

class StderrTailTest : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(StderrTailTest, KeepsTheNewestLines) {
  const PolicyCase& c = GetParam();
  StderrTail tail(c.policy);
  EXPECT_EQ(tail.joined(), "");
  // One more line than the policy keeps, so "1" is the line pushed out.
  for (std::size_t i = 1; i <= c.policy.lines + 1; ++i) tail.push(std::to_string(i));
  std::string want;
  for (std::size_t i = 2; i <= c.policy.lines + 1; ++i) want += (i == 2 ? "" : "\n") + std::to_string(i);
  EXPECT_EQ(tail.joined(), want);
  EXPECT_EQ(tail.joined(3), "2\n3");
}

TEST_P(StderrTailTest, BoundsWhatItKeeps) {
  const PolicyCase& c = GetParam();
  StderrTail wide(c.policy);
  for (int i = 0; i < 30; ++i) wide.push(std::string(100, 'x'));
  const std::string joined = wide.joined();
  // Each 100-byte line takes 101 bytes with its newline, and the last line has none, so 30 kept
  // lines give 3029 bytes and (3029 + 1) / 101 = 30.
  EXPECT_EQ((joined.size() + 1) / 101, c.kept_of_30_lines_of_100_bytes);

  StderrTail huge(c.policy);
  for (std::size_t i = 0; i < c.policy.lines; ++i) huge.push(std::string(64 * 1024, 'y'));
  // Each kept line is bounded by line_limit characters of at most four bytes each, plus a
  // three-byte ellipsis and a newline.
  EXPECT_LE(huge.joined().size(), c.policy.lines * (c.policy.line_limit * 4 + 4));
  // A total_bytes of 0 means no cap on the whole tail.
  if (c.policy.total_bytes != 0) {
    EXPECT_LE(huge.joined().size() + 1, c.policy.total_bytes);
  }
}

TEST_P(StderrTailTest, CutsLongLinesAndReplacesBadBytes) {
  const PolicyCase& c = GetParam();
  struct Line {
    std::string in;
    std::string out;
  };
  // Both policies cut 600 'e' to 512, and the bad byte past the cut goes with it; a truncated
  // three-byte sequence becomes a single U+FFFD.
  const Line lines[] = {
      {std::string(600, 'e') + "\xff", std::string(512, 'e') + "\u2026"},
      {"ok \xe2\x82 end", "ok \uFFFD end"},
      {repeat("\u00e9", 300), c.e_acute_x300},
      {std::string(511, 'a') + "\u00e9zz", c.a511_e_acute_zz},
  };
  for (const Line& line : lines) {
    StderrTail tail(c.policy);
    tail.push(line.in);
    EXPECT_EQ(tail.joined(), line.out);
  }
}

// Codex cuts at 512 bytes without splitting a character: 300 é (600 bytes) become 256 é, and after
// 511 'a' there is no room for the two-byte é. The ACP expectations fit a limit counted in
// characters: 300 é stay whole, and 511 'a' plus é reach 512 before zz is cut.
INSTANTIATE_TEST_SUITE_P(
    Protocols, StderrTailTest,
    ::testing::Values(PolicyCase{"Codex", kCodexStderrTail, 30, repeat("\u00e9", 256) + "\u2026",
                                 std::string(511, 'a') + "\u2026"},
                      PolicyCase{"Acp", kAcpStderrTail, 20, repeat("\u00e9", 300),
                                 std::string(511, 'a') + "\u00e9\u2026"}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace jov::providers
