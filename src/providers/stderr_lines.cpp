#include "providers/stderr_lines.h"

#include <utility>

#include "base/text.h"
#include "rt/lines.h"

namespace jov::providers {

namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;

unsigned char at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

// The end of the control sequence whose introducer ends before `i`.
// CSI: parameter and intermediate bytes, then one final byte.
std::size_t skip_csi(std::string_view s, std::size_t i) {
  while (i < s.size() && at(s, i) >= 0x20 && at(s, i) <= 0x3F) ++i;
  if (i < s.size() && at(s, i) >= 0x40 && at(s, i) <= 0x7E) ++i;
  return i;
}

// OSC, DCS, SOS, PM, APC: a string up to BEL (OSC) or ST (ESC \ or U+009C).
std::size_t skip_string(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const unsigned char c = at(s, i);
    if (c == kBel) return i + 1;
    if (c == kEsc && at(s, i + 1) == '\\') return i + 2;
    if (c == 0xC2 && at(s, i + 1) == 0x9C) return i + 2;
    ++i;
  }
  return i;
}

// The end of the sequence that starts with ESC at `i`.
std::size_t skip_escape(std::string_view s, std::size_t i) {
  const unsigned char next = at(s, i + 1);
  if (next == '[') return skip_csi(s, i + 2);
  if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') return skip_string(s, i + 2);
  std::size_t j = i + 1;
  while (j < s.size() && at(s, j) >= 0x20 && at(s, j) <= 0x2F) ++j;  // intermediates
  if (j < s.size() && at(s, j) >= 0x30 && at(s, j) <= 0x7E) ++j;      // final
  return j;
}

}  // namespace

std::string message_text(std::string_view raw) {
  const std::string text = base::lossy_utf8(raw);
  const std::string_view s = text;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = at(s, i);
    if (c == kEsc) {
      i = skip_escape(s, i);
    } else if (c == 0xC2 && at(s, i + 1) >= 0x80 && at(s, i + 1) <= 0x9F) {  // a C1 control, U+0080..U+009F
      const unsigned char c1 = at(s, i + 1);
      if (c1 == 0x9B) {
        i = skip_csi(s, i + 2);
      } else if (c1 == 0x9D || c1 == 0x90 || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F) {
        i = skip_string(s, i + 2);
      } else {
        i += 2;
      }
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
      ++i;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

boost::asio::awaitable<void> drain_stderr_lines(boost::asio::readable_pipe pipe,
                                                std::function<void(std::string)> push) {
  rt::LineReader reader(std::move(pipe), kStderrMaxLine);
  for (;;) {
    auto line = co_await reader.next_view();
    if (!line) {
      if (line.error().kind == rt::LineError::Kind::too_long) continue;  // skipped as it streams past
      co_return;
    }
    std::string text = message_text(*line);
    if (!base::trim_unicode_view(text).empty()) push(std::move(text));
  }
}

}  // namespace jov::providers
