// Pairing codes: reading typed codes, and the guard's failures, lockout,
// reuse and expiry.
#include "server/auth/state/pairing.h"

#include <gtest/gtest.h>

#include <set>

namespace jov::server::auth {
namespace {

using std::chrono::seconds;
using Kind = NormalizeError::Kind;

// Tests the pairing codes and the guard that checks them. generate_code produces canonical codes;
// normalize turns typed text into that form or a NormalizeError whose message() explains the
// problem. PairingGuard is driven through attempt, rotate, current_code and code_expires_at_ms,
// with the time passed in by the caller, and each attempt returns one alternative of a variant
// (Paired, Invalid, Malformed, LockedOut, AlreadyUsed, NoActiveCode, Expired). The tests show the
// default settings as five failures before a 30-second lock and a 900-second code lifetime.
TEST(PairingCodeTest, GeneratedCodesAreCanonicalAndVaried) {
  std::set<std::string> seen;
  // Fifty codes are checked for the 4-4-4 shape with dashes at indices 4 and 9, for characters
  // only from kAlphabet, and for normalize leaving them unchanged; the set then asserts all fifty
  // differ.
  for (int i = 0; i < 50; ++i) {
    const std::string code = generate_code();
    ASSERT_EQ(code.size(), 14u) << code;
    EXPECT_EQ(code[4], '-');
    EXPECT_EQ(code[9], '-');
    for (std::size_t j = 0; j < code.size(); ++j) {
      if (j == 4 || j == 9) continue;
      EXPECT_NE(kAlphabet.find(code[j]), std::string_view::npos) << code;
    }
    EXPECT_EQ(normalize(code), code);
    seen.insert(code);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PairingCodeTest, NormalizesWhatPeopleType) {
  struct Case {
    std::string typed;
    std::expected<std::string, NormalizeError> expected;
  };
  auto err = [](Kind k, std::string c = {}, std::size_t n = 0) {
    return std::unexpected(NormalizeError{k, std::move(c), n});
  };
  // Lower case is raised, and spaces, dashes, underscores, tabs and line breaks are dropped before
  // the dashes are put back. Character errors come before the length check: "AO" reports O
  // although it is too short, and the 23-character row reports '!'. An ambiguous character is
  // reported as typed, so a lower-case i stays i. Length counts characters after separators are
  // removed, so "ABCD-EFGH-JKM" gives 11. Text made only of separators is empty.
  const std::vector<Case> cases = {
      {"abcd efgh jkmn", "ABCD-EFGH-JKMN"},
      {"ABCDEFGHJKMN", "ABCD-EFGH-JKMN"},
      {"ab_cd\nef-gh\r\n\tjk mn", "ABCD-EFGH-JKMN"},
      {"  2345-6789-WXYZ ", "2345-6789-WXYZ"},
      {"AO", err(Kind::ambiguous_char, "O")},
      {"ABCD-EFGH-JKM0", err(Kind::ambiguous_char, "0")},
      {"i", err(Kind::ambiguous_char, "i")},
      {"ABCD-EFGH-JKMl", err(Kind::ambiguous_char, "l")},
      {"u", err(Kind::ambiguous_char, "u")},
      {"1", err(Kind::ambiguous_char, "1")},
      {"ABC!", err(Kind::invalid_char, "!")},
      {"ABCD\xc3\xa9", err(Kind::invalid_char, "\xc3\xa9")},
      {"AB\xe2\x82"
       "CD",
       err(Kind::invalid_char, "\xe2\x82")},  // a cut character is one maximal subpart
      {"AB\xc0\x80", err(Kind::invalid_char, "\xc0")},  // an overlong: C0 alone
      {"ABCD-EFGH-JKM", err(Kind::wrong_length, "", 11)},
      {"ABCD-EFGH-JKMNP", err(Kind::wrong_length, "", 13)},
      {"ABCD-EFGH-JKMNPQRSTVWX!", err(Kind::invalid_char, "!")},
      {" - _ \n", err(Kind::empty)},
      {"", err(Kind::empty)},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.typed), c.expected) << c.typed;
}

TEST(PairingCodeTest, ExplainsWhyTextIsNotACode) {
  struct Case {
    NormalizeError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{Kind::invalid_char, "!", 0}, "pairing code contains '!', which is not in the code alphabet"},
      {{Kind::invalid_char, "'", 0}, "pairing code contains '\\'', which is not in the code alphabet"},
      {{Kind::invalid_char, "\\", 0}, "pairing code contains '\\\\', which is not in the code alphabet"},
      {{Kind::invalid_char, "\"", 0}, "pairing code contains '\"', which is not in the code alphabet"},
      {{Kind::invalid_char, "\x07", 0}, "pairing code contains '\\u{7}', which is not in the code alphabet"},
      {{Kind::invalid_char, "\xe2\x80\x8b", 0}, "pairing code contains '\\u{200b}', which is not in the code alphabet"},
      {{Kind::invalid_char, "\xc3\xa9", 0}, "pairing code contains '\xc3\xa9', which is not in the code alphabet"},
      // Ill-formed bytes as typed show as U+FFFD, so the message is UTF-8.
      {{Kind::invalid_char, "\xff", 0}, "pairing code contains '\uFFFD', which is not in the code alphabet"},
      {{Kind::invalid_char, "\xe2\x82", 0}, "pairing code contains '\uFFFD', which is not in the code alphabet"},
      {{Kind::ambiguous_char, "O", 0},
       "pairing code contains 'O', which is ambiguous; the alphabet is 23456789ABCDEFGHJKMNPQRSTVWXYZ "
       "(no 0/O/1/I/L/U)"},
      {{Kind::wrong_length, "", 11}, "pairing code must be 12 characters (dashes/spaces optional), got 11"},
      {{Kind::empty, "", 0}, "pairing code is empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

class GuardTest : public ::testing::Test {
 protected:
  // t0 is taken once and the guard is built at t0, so every time in the tests is an offset from
  // the moment the current code was made.
  Clock::time_point t0 = Clock::now();
  PairingGuard guard{GuardSettings{}, t0};
  // value() throws if the guard has no current code, which would fail the test at that point.
  std::string code() const { return guard.current_code().value(); }
  // A well-formed code that is not the current one.
  std::string wrong() const { return code() == "2222-2222-2222" ? "3333-3333-3333" : "2222-2222-2222"; }
};

TEST_F(GuardTest, LocksAfterTheLimitAndUnlocksWhenTheLockPasses) {
  // With the default limit of five, each wrong attempt lowers the remaining count, from 4 to 0;
  // the fifth one starts the lock.
  for (std::uint32_t left : {4u, 3u, 2u, 1u, 0u}) {
    auto outcome = guard.attempt(wrong(), t0);
    ASSERT_TRUE(std::holds_alternative<Invalid>(outcome));
    EXPECT_EQ(std::get<Invalid>(outcome).remaining, left);
  }
  // While locked, not even the right code is looked at.
  auto locked = guard.attempt(code(), t0 + seconds(1));
  ASSERT_TRUE(std::holds_alternative<LockedOut>(locked));
  // The 30-second lock began at t0, so at t0 + 1 s 29 seconds remain; at 29.5 s half a second
  // remains and is reported as 1, so the count is rounded up.
  EXPECT_EQ(std::get<LockedOut>(locked).retry_after_secs, 29u);
  locked = guard.attempt(code(), t0 + std::chrono::milliseconds(29'500));
  ASSERT_TRUE(std::holds_alternative<LockedOut>(locked));
  EXPECT_EQ(std::get<LockedOut>(locked).retry_after_secs, 1u);

  // Once it has passed the count starts again from zero.
  auto after = guard.attempt(wrong(), t0 + seconds(30));
  ASSERT_TRUE(std::holds_alternative<Invalid>(after));
  // At exactly t0 + 30 s the lock is over and the failure count has been reset, so one wrong
  // attempt leaves 4 again.
  EXPECT_EQ(std::get<Invalid>(after).remaining, 4u);
  EXPECT_TRUE(std::holds_alternative<Paired>(guard.attempt(code(), t0 + seconds(31))));
}

TEST_F(GuardTest, MalformedAndReusedCodesCountTowardTheLock) {
  const std::string first = code();
  const std::string other = wrong();
  // Pairing uses up the current code, so until rotate() there is no code; six NoActiveCode answers
  // exceed the limit of five without locking, which shows they are not counted.
  ASSERT_TRUE(std::holds_alternative<Paired>(guard.attempt(first, t0)));
  // Nothing to pair with until the next rotation; that is not a failure.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(std::holds_alternative<NoActiveCode>(guard.attempt(other, t0)));
  guard.rotate(t0);

  EXPECT_TRUE(std::holds_alternative<AlreadyUsed>(guard.attempt(first, t0)));
  for (int i = 0; i < 4; ++i) {
    auto outcome = guard.attempt("O", t0);
    ASSERT_TRUE(std::holds_alternative<Malformed>(outcome));
    EXPECT_EQ(std::get<Malformed>(outcome).error.kind, Kind::ambiguous_char);
  }
  // One AlreadyUsed plus four Malformed attempts make five failures, which reaches the limit, so
  // even the right code is answered with LockedOut.
  EXPECT_TRUE(std::holds_alternative<LockedOut>(guard.attempt(code(), t0)));
}

TEST_F(GuardTest, RemembersTheLastEightPairedCodes) {
  std::vector<std::string> paired;
  // Nine codes are paired, each followed by a rotation; only the last eight are remembered, so
  // paired[1] to paired[8] are AlreadyUsed and paired[0] is merely Invalid.
  for (int i = 0; i < 9; ++i) {
    paired.push_back(code());
    ASSERT_TRUE(std::holds_alternative<Paired>(guard.attempt(paired.back(), t0)));
    guard.rotate(t0);
  }
  // The oldest has dropped out of the list: it is merely wrong now.
  EXPECT_TRUE(std::holds_alternative<Invalid>(guard.attempt(paired[0], t0)));
  EXPECT_TRUE(std::holds_alternative<AlreadyUsed>(guard.attempt(paired[1], t0)));
  EXPECT_TRUE(std::holds_alternative<AlreadyUsed>(guard.attempt(paired[8], t0)));
}

TEST_F(GuardTest, RotationLiftsTheLockAndReplacesTheCode) {
  // Five wrong attempts lock the guard; rotate() then returns the new code, which current_code
  // also reports, and lifts the lock.
  for (int i = 0; i < 5; ++i) guard.attempt(wrong(), t0);
  ASSERT_TRUE(std::holds_alternative<LockedOut>(guard.attempt(code(), t0)));
  const std::string old = code();
  const std::string fresh = guard.rotate(t0);
  EXPECT_EQ(guard.current_code(), fresh);
  // The new code is random and could equal the old one; only when it differs can the old code be
  // tried as a wrong one.
  if (fresh != old) {
    // A replaced code that never paired is simply wrong, not used.
    auto outcome = guard.attempt(old, t0);
    ASSERT_TRUE(std::holds_alternative<Invalid>(outcome));
    // A remaining count of 4 shows that rotation reset the failure count as well as lifting the
    // lock.
    EXPECT_EQ(std::get<Invalid>(outcome).remaining, 4u);
  }
  EXPECT_TRUE(std::holds_alternative<Paired>(guard.attempt(fresh, t0)));
}

TEST_F(GuardTest, CodesExpireAfterTheirLifetime) {
  // The default lifetime is 900 s, so at t0 + 901 s the current code is Expired.
  EXPECT_TRUE(std::holds_alternative<Expired>(guard.attempt(code(), t0 + seconds(901))));
  // The expired code stays current until the next rotation.
  EXPECT_TRUE(guard.current_code().has_value());
  // A code made by rotating at t0 + 901 s expires at t0 + 1801 s, so trying it at t0 + 1800 s
  // still pairs.
  EXPECT_TRUE(std::holds_alternative<Paired>(guard.attempt(guard.rotate(t0 + seconds(901)), t0 + seconds(1800))));

  // A lifetime of nullopt means the code never expires: there is no expiry time to report and the
  // code still pairs a million seconds later.
  PairingGuard forever(GuardSettings{5, seconds(30), std::nullopt}, t0);
  EXPECT_FALSE(forever.code_expires_at_ms(t0, std::chrono::system_clock::now()));
  EXPECT_TRUE(std::holds_alternative<Paired>(forever.attempt(forever.current_code().value(), t0 + seconds(1'000'000))));
}

TEST_F(GuardTest, TellsWhenTheCodeExpires) {
  const std::chrono::system_clock::time_point wall{std::chrono::milliseconds(1'700'000'000'123)};
  // The expiry is the wall time plus what is left of the lifetime: 1'700'000'000'123 ms + 900'000
  // ms = 1'700'000'900'123; asked 100 s later, 800'000 ms remain, giving 1'700'000'800'123.
  EXPECT_EQ(guard.code_expires_at_ms(t0, wall), 1'700'000'900'123u);
  EXPECT_EQ(guard.code_expires_at_ms(t0 + seconds(100), wall), 1'700'000'800'123u);
  // No time is reported once the code has expired, when the wall time lies before the clock's
  // epoch, or after the code has paired.
  EXPECT_FALSE(guard.code_expires_at_ms(t0 + seconds(901), wall));
  EXPECT_FALSE(guard.code_expires_at_ms(t0, std::chrono::system_clock::time_point{-seconds(1)}));
  guard.attempt(code(), t0);
  EXPECT_FALSE(guard.code_expires_at_ms(t0, wall));
}

TEST(PairingGuardLimitsTest, ExtremeSettingsNeitherCrashNorUnlock) {
  const auto t0 = Clock::now();
  // A limit of 0 counts as 1; a lockout beyond the clock's range lasts as
  // long as it can.
  PairingGuard guard(GuardSettings{0, Clock::duration::max(), Clock::duration::max()}, t0);
  // A well-formed code that differs from the current one, so the attempt counts as Invalid rather
  // than Malformed.
  const std::string probe = guard.current_code() == "2222-2222-2222" ? "3333-3333-3333" : "2222-2222-2222";
  auto first = guard.attempt(probe, t0);
  ASSERT_TRUE(std::holds_alternative<Invalid>(first));
  // With the limit read as 1, the first wrong attempt leaves 0 and locks at once.
  EXPECT_EQ(std::get<Invalid>(first).remaining, 0u);
  auto locked = guard.attempt(guard.current_code().value(), t0 + std::chrono::hours(24 * 365 * 100));
  ASSERT_TRUE(std::holds_alternative<LockedOut>(locked));
  // Even a hundred years later the lock still holds, with more than a billion seconds left to
  // wait.
  EXPECT_GT(std::get<LockedOut>(locked).retry_after_secs, 1'000'000'000u);
  // With the maximum lifetime an expiry time is still reported rather than none.
  EXPECT_TRUE(guard.code_expires_at_ms(t0, std::chrono::system_clock::now()).has_value());
}

}  // namespace
}  // namespace jov::server::auth
