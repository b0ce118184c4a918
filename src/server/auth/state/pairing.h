// Pairing codes and the guard that keeps them from being guessed.
//
// A pairing code is 12 characters of a 30-character alphabet without the
// easily confused 0, O, 1, I, L and U, written as three groups of four joined
// by "-". The person reads it off the daemon's console and types it into a
// client; `normalize` turns what was typed (any letter case, spaces, dashes,
// underscores and line breaks anywhere) back into that canonical form.
//
// One `PairingGuard` per daemon run holds the one code that is valid at a
// time. It counts failed attempts and locks pairing for a while once they
// reach the limit, refuses the last 8 codes that already paired, and lets a
// code expire after its lifetime. Codes are compared over every byte,
// however early they differ. Every wrong input is an outcome, never an error.
//
// Time comes in as arguments (the steady clock for ages and locks, the wall
// clock only for the expiry shown to clients), so that tests can move it.
// Durations too long to represent saturate. Not thread-safe: the owner
// (AuthState) serialises every call behind one mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace jov::server::auth {

using Clock = std::chrono::steady_clock;

// Digits 2 to 9 and the capital letters without I, L, O and U.
inline constexpr std::string_view kAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kCodeChars = 12;
// How many paired codes are remembered as used.
inline constexpr std::size_t kUsedCodesKept = 8;

// A fresh canonical code from the secure random generator, every character
// equally likely: "XXXX-XXXX-XXXX".
std::string generate_code();

// Why typed text is not a code.
struct NormalizeError {
  enum class Kind { invalid_char, ambiguous_char, wrong_length, empty };
  Kind kind = Kind::empty;
  std::string character;  // invalid_char, ambiguous_char: the character as typed
  std::size_t count = 0;  // wrong_length: how many code characters there were

  // The text shown to people, e.g. "pairing code must be 12 characters
  // (dashes/spaces optional), got 11".
  std::string message() const;

  friend bool operator==(const NormalizeError&, const NormalizeError&) = default;
};

// The canonical code for what a person typed. The scan stops at the first
// bad character, so it is reported even when the length is also wrong.
std::expected<std::string, NormalizeError> normalize(std::string_view typed);

// The outcomes of one pairing attempt.
struct Paired {};
struct LockedOut {
  std::uint64_t retry_after_secs = 1;  // whole seconds left, at least 1
};
struct Malformed {
  NormalizeError error;
};
struct AlreadyUsed {};
struct NoActiveCode {};
struct Expired {};
struct Invalid {
  std::uint32_t remaining = 0;  // attempts left before the lock
};
using PairOutcome = std::variant<Paired, LockedOut, Malformed, AlreadyUsed, NoActiveCode, Expired, Invalid>;

struct GuardSettings {
  std::uint32_t max_failures = 5;  // raised to 1 when smaller
  Clock::duration lockout = std::chrono::seconds(30);
  std::optional<Clock::duration> code_ttl = std::chrono::seconds(900);  // unset: codes never expire
};

class PairingGuard {
 public:
  // The guard with a freshly generated code issued at `now`.
  PairingGuard(GuardSettings settings, Clock::time_point now);

  // Judges one attempt, in this order: the lock (nothing else is looked at
  // while it lasts; once passed it is cleared with the failure count), the
  // form, reuse of a paired code, no current code (not a failure), the
  // code's age, its value. Every failure but the missing code counts toward
  // the lock. Success uses the code up: there is none until the next rotate.
  PairOutcome attempt(std::string_view typed, Clock::time_point now);

  // A new current code issued at `now`; clears the failures and the lock.
  // The code it replaces is forgotten (it never paired).
  std::string rotate(Clock::time_point now);

  // When the current code expires, in wall-clock milliseconds since the
  // epoch; unset without a lifetime, without a code, once expired, or when
  // the wall clock reads before the epoch.
  std::optional<std::uint64_t> code_expires_at_ms(Clock::time_point now,
                                                  std::chrono::system_clock::time_point wall_now) const;

  const std::optional<std::string>& current_code() const { return code_; }

 private:
  void count_failure(Clock::time_point now);

  GuardSettings settings_;
  std::deque<std::string> used_;  // oldest first
  std::optional<std::string> code_;
  std::optional<Clock::time_point> issued_at_;
  std::optional<Clock::time_point> locked_until_;
  std::uint32_t failures_ = 0;
};

}  // namespace jov::server::auth
