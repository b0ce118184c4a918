/*
 * Works on UTF-8 text at two levels. Counting and cutting only test for continuation bytes
 * (10xxxxxx). Trimming, validation and decoding use ICU's `U8_NEXT`, which yields a negative value
 * for ill-formed bytes. The surrogate helpers read and write lone UTF-16 halves as three-byte
 * sequences starting with ED, and `settle_surrogates` replaces them. `quoted` escapes text for
 * logs.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace jov::base {
namespace {

// Masking with 0xC0 keeps the top two bits; 10 there marks a byte that continues a character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

const std::uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

// Counts lead bytes only, so "é" (C3 A9) counts as 1.
std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    if (!is_continuation_byte(c)) ++count;
  }
  return count;
}

std::string_view trim_unicode_view(std::string_view s) {
  const std::uint8_t* p = bytes_of(s);
  const std::size_t length = s.size();
  std::size_t begin = 0;  // start of the first character that is not white space
  while (begin < length) {
    std::size_t i = begin;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    // Ill-formed bytes (c < 0) are not white space and stay in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  // From the back, one character at a time: step to the byte that starts the
  // last character and decode forwards from there, as the front loop would
  // (`end` is always the end of the text or the start of a character, never
  // a continuation byte, so the decoding cannot run past it).
  std::size_t end = length;
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && is_continuation_byte(s[lead])) --lead;
    std::size_t i = lead;
    UChar32 c;
    U8_NEXT(p, i, length, c);
    // If decoding from `lead` does not end exactly at `end`, the bytes there are not one whole
    // character, so trimming stops.
    if (i != end || c < 0 || !u_isUWhiteSpace(c)) break;
    end = lead;
  }
  return s.substr(begin, end - begin);
}

std::string trim_unicode(std::string_view s) { return std::string(trim_unicode_view(s)); }

std::string_view cut_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation_byte(s[cut])) --cut;
  return s.substr(0, cut);
}

std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation_byte(s[i])) continue;
    // Cuts just before the lead byte of code point n+1; with n 0 the result is empty.
    if (seen == n) return s.substr(0, i);
    ++seen;
  }
  return s;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  const std::string_view head = take_chars(text, n);
  // An equal size means nothing was cut, so no ellipsis is added.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out += "\u2026";
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) {
  const std::uint8_t* p = bytes_of(s);
  const std::size_t length = s.size();
  std::size_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(p, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

DecodedChar decode_char(std::string_view s) {
  if (s.empty()) return DecodedChar{U'\uFFFD', 0, false};
  std::size_t i = 0;
  UChar32 c;
  // ICU's U8_NEXT reads one maximal subpart when the bytes are ill-formed.
  U8_NEXT(bytes_of(s), i, s.size(), c);
  if (c < 0) return DecodedChar{U'\uFFFD', i, false};
  return DecodedChar{static_cast<char32_t>(c), i, true};
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const DecodedChar c = decode_char(s);
    if (c.valid) {
      out.append(s.substr(0, c.size));
    } else {
      out += "\uFFFD";
    }
    s.remove_prefix(c.size);
  }
  return out;
}

char16_t surrogate_at(std::string_view s, std::size_t at) {
  // Checking `at > s.size()` first keeps the subtraction from wrapping.
  if (at > s.size() || s.size() - at < 3) return 0;
  const auto lead = static_cast<unsigned char>(s[at]);
  const auto second = static_cast<unsigned char>(s[at + 1]);
  const auto third = static_cast<unsigned char>(s[at + 2]);
  // ED followed by A0..BF is exactly the range U+D800..U+DFFF in generalized UTF-8.
  if (lead != 0xED || second < 0xA0 || second > 0xBF || (third & 0xC0) != 0x80) return 0;
  // Rebuilds the 16-bit value. For ED A0 80: 0x20 shifted left 6 is 0x800, so the result is
  // 0xD800.
  return static_cast<char16_t>(0xD000 | ((second & 0x3F) << 6) | (third & 0x3F));
}

void append_surrogate(std::string& out, char16_t half) {
  out.push_back(static_cast<char>(0xED));
  // For 0xD800, (0xD800 >> 6) & 0x3F is 0x20, giving the middle byte A0.
  out.push_back(static_cast<char>(0x80 | ((half >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (half & 0x3F)));
}

void append_joined(std::string& out, char16_t high, char16_t low) {
  // Joins the pair. D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600, written as four
  // bytes.
  const char32_t c = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
  out.push_back(static_cast<char>(0xF0 | (c >> 18)));
  out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

void settle_surrogates(std::string& s, bool keep_edges) {
  // Every kept surrogate starts with ED, so text without that byte is left untouched and nothing
  // is allocated.
  if (s.find('\xED') == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const char16_t half = surrogate_at(s, i);
    if (half == 0) {
      out.push_back(s[i++]);
      continue;
    }
    // A half at an edge is a low one at byte 0 or a high one that fills the last three bytes.
    const bool edge = (i == 0 && is_low_surrogate(half)) || (i + 3 == s.size() && is_high_surrogate(half));
    if (keep_edges && edge) {
      out.append(s, i, 3);
    } else {
      out += "\uFFFD";
    }
    i += 3;
  }
  s = std::move(out);
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // C1 controls (U+0080..U+009F) arrive as C2 80..C2 9F; escape them like
    // the ASCII ones so no terminal control reaches a log line raw.
    if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\0':
        out += "\\0";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace jov::base
