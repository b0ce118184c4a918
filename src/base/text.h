// UTF-8 text helpers.
//
// Unless a function says otherwise its input is assumed to be valid UTF-8;
// given invalid input the functions stay memory-safe but their results are
// unspecified. All functions are pure and safe to call from any thread.
// Returned string_views point into the argument and live as long as it does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jov::base {

// Number of Unicode code points in `s`.
std::size_t char_count(std::string_view s);

// `s` without leading and trailing characters that have the Unicode
// White_Space property (ASCII blanks, U+00A0, U+2028, U+3000, ...).
// Characters that merely render blank, such as U+200B, are kept.
std::string trim_unicode(std::string_view s);
// The same as a view into `s`; looks only at the characters it removes and
// the first one it keeps at either end.
std::string_view trim_unicode_view(std::string_view s);

// The longest prefix of `s` of at most `max_bytes` bytes that does not end
// inside a multi-byte character.
std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes);

// The prefix of `s` holding at most `n` code points.
std::string_view take_chars(std::string_view s, std::size_t n);

// `text` if it holds at most `n` code points; else its first `n` code points
// followed by an ellipsis (U+2026).
std::string truncate_chars(std::string_view text, std::size_t n);

// ASCII-only case folding: maps 'A'..'Z' to 'a'..'z' and leaves every other
// byte, including all bytes of non-ASCII characters, unchanged.
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// True if `s` is well-formed UTF-8: no stray continuation bytes, truncated
// or overlong sequences, surrogates, or code points above U+10FFFF.
// Accepts any input.
bool is_valid_utf8(std::string_view s);

// One character read from the front of a text by `decode_char`.
struct DecodedChar {
  // The scalar value; U+FFFD when the bytes are ill-formed.
  char32_t value = 0;
  // Bytes read, never 0: the whole character (1 to 4), or, when ill-formed,
  // the maximal subpart (1 to 3 bytes: the longest start of a well-formed
  // sequence, or the one byte that cannot start one).
  std::size_t size = 0;
  bool valid = false;
};

// Reads the character at the front of `s` (an empty `s` gives size 0). Decoding a text
// with it, one U+FFFD per ill-formed read, is the standard replacement rule
// ("maximal subparts", as the WHATWG Encoding standard and ICU do it): a cut
// `E2 82` is one U+FFFD, the overlong `C0 80` two, the surrogate `ED A0 80`
// three, `F4 90 80 80` (above U+10FFFF) four. Accepts any input.
DecodedChar decode_char(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD under the rule of
// `decode_char`; valid text comes back unchanged. Accepts any input.
std::string lossy_utf8(std::string_view s);

// Halves of characters. An agent that cuts its text at UTF-16 code units
// (as slicing a JavaScript string does) may send half of a character, a lone
// surrogate (U+D800 to U+DFFF), as a JSON escape. Where such a half is kept
// in a text it is written as the three bytes generalized UTF-8 gives it
// (ED A0 80 to ED BF BF): never valid UTF-8, so it cannot be confused with a
// character. Only the functions below and the ones that say so take it.

inline bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The surrogate written at byte `at` of `s`, or 0 when there is none there.
char16_t surrogate_at(std::string_view s, std::size_t at);

// Appends the three bytes of surrogate `half` to `out`.
void append_surrogate(std::string& out, char16_t half);

// Appends the character that the high surrogate `high` and the low one
// `low` make together, in UTF-8.
void append_joined(std::string& out, char16_t high, char16_t low);

// Replaces every surrogate kept in `s` by U+FFFD, except, with
// `keep_edges`, a low one that starts `s` and a high one that ends it (the
// halves that may belong to the texts before and after it). Leaves
// everything else as it is; does not allocate when `s` holds none.
void settle_surrogates(std::string& s, bool keep_edges);

// Debug form of `s` for logs and error messages: wrapped in double quotes,
// with `"` `\` tab, newline, carriage return and NUL escaped as \" \\ \t \n
// \r \0 and the remaining ASCII and C1 control characters (U+0080 to U+009F)
// as \u{1b} / \u{85} (lowercase hex, no leading zeros). Everything else,
// other non-ASCII text and invalid bytes included, is copied raw.
// Accepts any input.
std::string quoted(std::string_view s);

}  // namespace jov::base
