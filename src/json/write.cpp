#include "json/write.h"

#include <array>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/memory.h"
#include "base/text.h"

namespace jov::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes a string is written with as they are: printable ASCII but '"'
// and '\\'. A table, so that a long text's runs of them are passed over
// without a call per byte.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The bytes a byte below 0x80 grows by once escaped: one for the escapes
// of two characters, five for "\u00XX".
constexpr std::array<std::uint8_t, 256> kGrowth = [] {
  std::array<std::uint8_t, 256> growth{};
  for (int c = 0; c < 0x20; ++c) growth[static_cast<std::size_t>(c)] = 5;
  for (char c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) growth[static_cast<unsigned char>(c)] = 1;
  return growth;
}();

// True when one of the eight bytes of `word` is not written as it is
// (below 0x20, '"', '\\' or above 0x7F), so that runs of plain text are
// passed over a word at a time.
bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
  return below_space || (word & kHighs) != 0 || has_zero(word ^ (kOnes * '"')) || has_zero(word ^ (kOnes * '\\'));
}

}  // namespace

// An ill-formed subpart of one byte becomes U+FFFD's three bytes, so a text
// that is not valid UTF-8 is given two more per byte above 0x7F.
std::size_t detail::escaped_size_bound(std::string_view s) {
  std::size_t growth = 0;
  std::size_t high = 0;
  std::size_t i = 0;
  for (std::uint64_t word = 0; s.size() - i >= sizeof word; i += sizeof word) {
    std::memcpy(&word, s.data() + i, sizeof word);
    if (!word_needs_escape(word)) continue;
    for (std::size_t k = i; k < i + sizeof word; ++k) {
      const auto c = static_cast<unsigned char>(s[k]);
      growth += kGrowth[c];
      high += c >> 7;
    }
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    growth += kGrowth[c];
    high += c >> 7;
  }
  if (high > 0 && !base::is_valid_utf8(s)) growth += 2 * high;
  return s.size() + growth + 2;
}

namespace {

// Writes `s` quoted and escaped at `out`, which has room for
// `escaped_size_bound(s)` bytes; returns the end of what it wrote.
char* escape_into(char* out, std::string_view s) {
  *out++ = '"';
  const char* const data = s.data();
  const std::size_t size = s.size();
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](std::size_t to) {
    std::memcpy(out, data + run, to - run);
    out += to - run;
  };
  auto put = [&](std::string_view bytes) {
    std::memcpy(out, bytes.data(), bytes.size());
    out += bytes.size();
  };
  for (std::size_t i = 0; i < size;) {
    for (std::uint64_t word = 0; size - i >= sizeof word; i += sizeof word) {
      std::memcpy(&word, data + i, sizeof word);
      if (word_needs_escape(word)) break;
    }
    while (i < size && kPlain[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const base::DecodedChar decoded = base::decode_char(s.substr(i));
      if (!decoded.valid) {
        flush(i);
        put("\xEF\xBF\xBD");  // U+FFFD for each maximal ill-formed subpart
      }
      i += decoded.size;
      if (!decoded.valid) run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        put("\\\"");
        break;
      case '\\':
        put("\\\\");
        break;
      case '\n':
        put("\\n");
        break;
      case '\r':
        put("\\r");
        break;
      case '\t':
        put("\\t");
        break;
      case '\b':
        put("\\b");
        break;
      case '\f':
        put("\\f");
        break;
      default: {
        const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(unicode, sizeof unicode));
      }
    }
    ++i;
    run = i;
  }
  flush(size);
  *out++ = '"';
  return out;
}

}  // namespace

void Writer::reserve(std::size_t bytes) {
  out_.reserve(bytes);
  if (out_.capacity() > out_.size()) base::prefault(out_.data() + out_.size(), out_.capacity() - out_.size());
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (nonempty_.empty()) return;
  if (nonempty_.back()) out_ += ',';
  nonempty_.back() = true;
  if (pretty_) {
    out_ += '\n';
    out_.append(nonempty_.size() * 2, ' ');
  }
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  nonempty_.push_back(false);
}

void Writer::end_object() {
  bool had = nonempty_.back();
  nonempty_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    out_.append(nonempty_.size() * 2, ' ');
  }
  out_ += '}';
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  nonempty_.push_back(false);
}

void Writer::end_array() {
  bool had = nonempty_.back();
  nonempty_.pop_back();
  if (pretty_ && had) {
    out_ += '\n';
    out_.append(nonempty_.size() * 2, ' ');
  }
  out_ += ']';
}

void Writer::key(std::string_view k) {
  before_value();
  escape(k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::unsigned_int(std::uint64_t u) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", u);
}

void Writer::signed_int(std::int64_t i) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", i);
}

void Writer::floating(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_ += "null";  // JSON has no NaN or infinity
    return;
  }
  out_ += float_text(d);
}

void Writer::string(std::string_view s) {
  before_value();
  escape(s);
}

void Writer::path(std::string_view p) {
  if (!base::is_valid_utf8(p) && error_.empty()) error_ = "path contains invalid UTF-8 characters";
  string(p);
}

void Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
}

void Writer::escape(std::string_view s) {
  // The escaped text is written in place into room made for it once: a
  // long text is neither appended to piece by piece nor moved to a larger
  // block as its escapes make it outgrow the room its caller reserved.
  const std::size_t start = out_.size();
  const std::size_t end = start + detail::escaped_size_bound(s);
  if (end > out_.capacity()) {
    out_.reserve(end);
    base::prefault(out_.data() + start, end - start);
  }
  out_.resize_and_overwrite(end, [&](char* buf, std::size_t) {
    return static_cast<std::size_t>(escape_into(buf + start, s) - buf);
  });
}

void write_json(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      w.null();
      break;
    case Kind::boolean:
      w.boolean(v.as_bool());
      break;
    case Kind::unsigned_int:
      w.unsigned_int(v.as_unsigned());
      break;
    case Kind::negative_int:
      w.signed_int(v.as_negative());
      break;
    case Kind::floating:
      w.floating(v.as_double());
      break;
    case Kind::string:
      w.string(v.as_string());
      break;
    case Kind::array:
      w.begin_array();
      for (const Value& e : v.as_array()) write_json(w, e);
      w.end_array();
      break;
    case Kind::object:
      w.begin_object();
      for (const Member& m : v.as_object()) {
        w.key(m.key);
        write_json(w, m.value);
      }
      w.end_object();
      break;
  }
}

}  // namespace jov::json
