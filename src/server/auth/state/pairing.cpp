/*
 * Makes and checks pairing codes. generate_code draws characters with base::random_below and
 * groups them. normalize reduces typed text to that grouped form or to a NormalizeError, and
 * char_literal renders the offending character for NormalizeError::message. PairingGuard keeps the
 * current code, the codes that already paired, a failure count and an optional lock end. attempt
 * reads and updates all four, rotate replaces the code, and code_expires_at_ms turns the remaining
 * lifetime into wall-clock milliseconds.
 */
#include "server/auth/state/pairing.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <iterator>
#include <limits>

#include "base/secrets.h"
#include "base/text.h"
#include "rt/time.h"

namespace jov::server::auth {
namespace {

// The characters left out of the alphabet because they are easily confused.
constexpr std::string_view kAmbiguous = "ILOUilou01";

// The character as a quoted character literal: in single quotes, with
// backslash escapes for a quote, a backslash and characters that do not
// print (as \u{hex}); an ill-formed sequence shows as U+FFFD.
std::string char_literal(std::string_view seq) {
  const base::DecodedChar decoded = base::decode_char(seq);
  const char32_t cp = decoded.value;
  std::string out = "'";
  switch (cp) {
    case U'\'':
      out += "\\'";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\0':
      out += "\\0";
      break;
    default: {
      const auto c = static_cast<UChar32>(cp);
      // ASCII prints from space through '~'; beyond ASCII, ICU decides. Grapheme-extending marks
      // are escaped because, shown alone, they would combine with the quote before them.
      const bool prints =
          cp < 0x80 ? (cp >= 0x20 && cp != 0x7F) : u_isprint(c) && !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
      // An ill-formed sequence is never copied through, whatever value it decoded to.
      if (!decoded.valid) {
        out += "\uFFFD";
      } else if (prints) {
        out += seq;
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      }
    }
  }
  out += "'";
  return out;
}

std::string grouped(std::string_view chars) {
  // Needs at least 12 characters: "ABCDEFGHJKMN" becomes "ABCD-EFGH-JKMN".
  return fmt::format("{}-{}-{}", chars.substr(0, 4), chars.substr(4, 4), chars.substr(8, 4));
}

// Compares over every byte when the lengths match.
bool same_code(std::string_view a, std::string_view b) { return base::constant_time_equal(a, b); }

}  // namespace

std::string generate_code() {
  std::string chars;
  // Each index is drawn below 30, which gives 30^12 possible codes.
  for (std::size_t i = 0; i < kCodeChars; ++i) chars.push_back(kAlphabet[base::random_below(kAlphabet.size())]);
  return grouped(chars);
}

std::string NormalizeError::message() const {
  switch (kind) {
    case Kind::invalid_char:
      return fmt::format("pairing code contains {}, which is not in the code alphabet", char_literal(character));
    case Kind::ambiguous_char:
      return fmt::format("pairing code contains {}, which is ambiguous; the alphabet is {} (no 0/O/1/I/L/U)",
                         char_literal(character), kAlphabet);
    case Kind::wrong_length:
      return fmt::format("pairing code must be {} characters (dashes/spaces optional), got {}", kCodeChars, count);
    case Kind::empty:
      break;
  }
  return "pairing code is empty";
}

std::expected<std::string, NormalizeError> normalize(std::string_view typed) {
  std::string kept;
  std::size_t count = 0;
  while (!typed.empty()) {
    // Takes one whole character at a time. A multi-byte sequence has a size above 1, so it skips
    // the ASCII checks and is reported as invalid_char.
    const std::string_view seq = typed.substr(0, base::decode_char(typed).size);
    typed.remove_prefix(seq.size());
    if (seq.size() == 1) {
      char c = seq[0];
      if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == '_') continue;
      // Checked before upper-casing. kAmbiguous holds both cases, so 'o' and 'O' are both reported
      // as ambiguous rather than invalid.
      if (kAmbiguous.find(c) != std::string_view::npos) {
        return std::unexpected(NormalizeError{NormalizeError::Kind::ambiguous_char, std::string(seq), 0});
      }
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (kAlphabet.find(c) != std::string_view::npos) {
        // Only the first 12 are kept; the count goes on for the message.
        if (count++ < kCodeChars) kept.push_back(c);
        continue;
      }
    }
    return std::unexpected(NormalizeError{NormalizeError::Kind::invalid_char, std::string(seq), 0});
  }
  // Text made only of separators, such as "- -", counts as empty; 13 valid characters give
  // wrong_length with count 13.
  if (count == 0) return std::unexpected(NormalizeError{NormalizeError::Kind::empty, {}, 0});
  if (count != kCodeChars) return std::unexpected(NormalizeError{NormalizeError::Kind::wrong_length, {}, count});
  return grouped(kept);
}

PairingGuard::PairingGuard(GuardSettings settings, Clock::time_point now) : settings_(settings) {
  if (settings_.max_failures < 1) settings_.max_failures = 1;
  code_ = generate_code();
  issued_at_ = now;
}

void PairingGuard::count_failure(Clock::time_point now) {
  // Saturates, so the count cannot wrap back to 0.
  if (failures_ < std::numeric_limits<std::uint32_t>::max()) ++failures_;
  // With max_failures 5, the fifth failure sets the lock.
  if (failures_ >= settings_.max_failures) locked_until_ = rt::saturating_add(now, settings_.lockout);
}

PairOutcome PairingGuard::attempt(std::string_view typed, Clock::time_point now) {
  if (locked_until_) {
    if (*locked_until_ > now) {
      // Rounded down to whole seconds, then raised to at least 1: 2.7 s left gives 2, and 0.4 s
      // gives 1.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(*locked_until_ - now).count();
      return LockedOut{left < 1 ? 1 : static_cast<std::uint64_t>(left)};
    }
    locked_until_.reset();
    failures_ = 0;
  }

  auto canonical = normalize(typed);
  if (!canonical) {
    count_failure(now);
    return Malformed{std::move(canonical.error())};
  }

  bool used = false;
  // Compares against every remembered code without stopping at a match.
  for (const std::string& old : used_) used |= same_code(*canonical, old);
  if (used) {
    count_failure(now);
    return AlreadyUsed{};
  }

  // Returned without counting a failure; after a success this holds until rotate.
  if (!code_) return NoActiveCode{};

  // Strictly greater, so a code exactly code_ttl old still passes. An expired code reports Expired
  // even when its value is also wrong.
  if (settings_.code_ttl && issued_at_ && now - *issued_at_ > *settings_.code_ttl) {
    count_failure(now);
    return Expired{};
  }

  if (!same_code(*canonical, *code_)) {
    count_failure(now);
    // The failure is counted first: with a limit of 5 and 3 failures now, 2 remain, and the
    // failure that locks reports 0.
    return Invalid{failures_ >= settings_.max_failures ? 0 : settings_.max_failures - failures_};
  }

  used_.push_back(std::move(*code_));
  code_.reset();
  while (used_.size() > kUsedCodesKept) used_.pop_front();
  issued_at_.reset();
  failures_ = 0;
  locked_until_.reset();
  return Paired{};
}

std::string PairingGuard::rotate(Clock::time_point now) {
  code_ = generate_code();
  issued_at_ = now;
  failures_ = 0;
  locked_until_.reset();
  return *code_;
}

std::optional<std::uint64_t> PairingGuard::code_expires_at_ms(Clock::time_point now,
                                                              std::chrono::system_clock::time_point wall_now) const {
  using std::chrono::nanoseconds;
  if (!settings_.code_ttl || !issued_at_) return std::nullopt;
  const Clock::duration elapsed = now - *issued_at_;
  // Same strict comparison as attempt, so both agree on when the code ends.
  if (elapsed > *settings_.code_ttl) return std::nullopt;
  const auto since_epoch = std::chrono::duration_cast<nanoseconds>(wall_now.time_since_epoch()).count();
  if (since_epoch < 0) return std::nullopt;
  const auto remaining = std::chrono::duration_cast<nanoseconds>(*settings_.code_ttl - elapsed).count();

  // (since_epoch + remaining) / 1e6 without overflowing, saturating.
  constexpr std::uint64_t kNsPerMs = 1'000'000;
  const auto a = static_cast<std::uint64_t>(since_epoch);
  const auto b = static_cast<std::uint64_t>(remaining);
  const std::uint64_t whole = a / kNsPerMs;
  // Whole milliseconds of each part, plus a carry when the two sub-millisecond remainders add up
  // to a full one. For 1,500,000 ns and 2,700,000 ns this gives 1 + 2 + 1 = 4 ms, which matches
  // 4,200,000 / 1,000,000.
  const std::uint64_t more = b / kNsPerMs + ((a % kNsPerMs + b % kNsPerMs) >= kNsPerMs ? 1 : 0);
  if (whole > std::numeric_limits<std::uint64_t>::max() - more) return std::numeric_limits<std::uint64_t>::max();
  return whole + more;
}

}  // namespace jov::server::auth
