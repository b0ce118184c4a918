#include "json/parse.h"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace jov::json {
namespace {

namespace bj = boost::json;
using bj::error_code;

// Builds values on one flat stack: a container's elements are pushed as they
// come and moved into the container, sized exactly, when it ends. With a
// slot to detach, the string found there is kept aside (see parse_detached).
class DomBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  DomBuilder() = default;
  DomBuilder(std::string_view source, const DetachSlot* slot) : source_(source), slot_(slot) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) {
    if (depth_++ == 0) top_is_array_ = true;
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --depth_;
    Array a;
    a.reserve(n);
    auto first = values_.end() - static_cast<std::ptrdiff_t>(n);
    for (auto it = first; it != values_.end(); ++it) a.push_back(std::move(*it));
    values_.erase(first, values_.end());
    values_.emplace_back(std::move(a));
    return true;
  }
  bool on_object_begin(error_code&) {
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    --depth_;
    Object o;
    o.reserve(n);
    auto vfirst = values_.end() - static_cast<std::ptrdiff_t>(n);
    auto kfirst = keys_.end() - static_cast<std::ptrdiff_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
      o.push_back(
          Member{std::move(kfirst[static_cast<std::ptrdiff_t>(i)]), std::move(vfirst[static_cast<std::ptrdiff_t>(i)])});
    }
    values_.erase(vfirst, values_.end());
    keys_.erase(kfirst, keys_.end());
    values_.emplace_back(std::move(o));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    parted_ = true;
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, error_code&) {
    if (at_slot()) {
      detach(std::string_view(s.data(), s.size()));
    } else {
      text_.append(s.data(), s.size());
      values_.emplace_back(std::move(text_));
    }
    text_ = std::string();
    parted_ = false;
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    keys_.push_back(std::move(text_));
    text_ = std::string();
    return true;
  }
  bool on_number_part(bj::string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, error_code&) {
    number_.clear();
    values_.emplace_back(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    number_.clear();
    values_.emplace_back(u);
    return true;
  }
  // The parser's own conversion is fast but not always correctly rounded, and
  // it turns numbers beyond the double range into infinity; the text is
  // converted again here, exactly, and out-of-range numbers are refused.
  bool on_double(double approx, bj::string_view s, error_code& ec) {
    number_.append(s.data(), s.size());
    double d = 0;
    auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), d);
    const bool whole = end == number_.data() + number_.size();
    number_.clear();
    // A number too small for a double is zero, not an error.
    if (err == std::errc::result_out_of_range && std::isfinite(approx) && std::abs(approx) < 1.0) {
      d = std::signbit(approx) ? -0.0 : 0.0;
      err = std::errc();
    }
    if (err != std::errc() || !whole || !std::isfinite(d)) {
      ec = bj::error::exponent_overflow;
      return false;
    }
    values_.emplace_back(d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    values_.emplace_back(b);
    return true;
  }
  bool on_null(error_code&) {
    values_.emplace_back(nullptr);
    return true;
  }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

  Value take() { return std::move(values_.back()); }
  std::optional<DetachedString> take_detached() { return std::move(detached_); }

 private:
  // Whether the string value now ending is the slot's: directly in the
  // top-level container, under the slot's key (the key just read) or at its
  // index (the number of values the array holds so far).
  bool at_slot() const {
    if (slot_ == nullptr || depth_ != 1) return false;
    if (top_is_array_) return values_.size() == slot_->index;
    return !keys_.empty() && keys_.back() == slot_->key;
  }

  // Keeps the slot's string aside and leaves an empty one in its place. A
  // value that came in one piece from inside the source is the source's
  // bytes themselves; one with escapes arrived in parts and is kept as
  // unescaped text.
  void detach(std::string_view last) {
    DetachedString out;
    const bool inside = !last.empty() && last.data() >= source_.data() &&
                        last.data() + last.size() <= source_.data() + source_.size();
    if (!parted_ && (inside || last.empty())) {
      out.in_source = true;
      out.source = last;
    } else {
      out.unescaped = std::move(text_);
      out.unescaped.append(last);
    }
    detached_ = std::move(out);
    values_.emplace_back(std::string());
  }

  std::vector<Value> values_;
  std::vector<std::string> keys_;
  std::string text_;
  std::string number_;  // the parts of the number being read
  bool parted_ = false;  // the string being read came in parts

  std::string_view source_;
  const DetachSlot* slot_ = nullptr;
  std::size_t depth_ = 0;
  bool top_is_array_ = false;
  std::optional<DetachedString> detached_;
};

std::string error_text(const error_code& ec) {
  if (ec == bj::error::incomplete) return "EOF while parsing a value";
  if (ec == bj::error::extra_data) return "trailing characters";
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape) {
    return "lone leading surrogate in hex escape";
  }
  if (ec == bj::error::expected_hex_digit) return "invalid escape";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  return "expected value";
}

// Watches for the end of one value: the top-level member `key`'s, or with an
// empty key the document's. Values are not kept.
class EndWatcher {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit EndWatcher(std::string_view key) : key_(key) {}

  // Set when the watched value ended; a number ends only when the character
  // after it is read, which `after_number` tells.
  bool ended = false;
  bool after_number = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code&) { return open(); }
  bool on_array_end(std::size_t, error_code&) { return close(); }
  bool on_object_begin(error_code&) { return open(); }
  bool on_object_end(std::size_t, error_code&) { return close(); }
  bool on_string_part(bj::string_view, std::size_t, error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, error_code&) { return scalar(false); }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_text_.append(s.data(), s.size());
      current_ = key_text_;
      key_text_.clear();
    }
    return true;
  }
  bool on_number_part(bj::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, error_code&) { return scalar(true); }
  bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return scalar(true); }
  bool on_double(double, bj::string_view, error_code&) { return scalar(true); }
  bool on_bool(bool, error_code&) { return scalar(false); }
  bool on_null(error_code&) { return scalar(false); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  bool watched_at(std::size_t depth) const { return key_.empty() ? depth == 0 : depth == 1 && current_ == key_; }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (!ended && watched_at(depth_)) ended = true;
    return true;
  }
  bool scalar(bool number) {
    if (!ended && watched_at(depth_)) {
      ended = true;
      after_number = number;
    }
    return true;
  }

  std::string_view key_;
  std::size_t depth_ = 0;
  std::string current_;
  std::string key_text_;
};

SyntaxError located(std::string message, std::string_view text, std::size_t offset) {
  SyntaxError e{std::move(message), 1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++e.line;
      e.column = 1;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Whether offset `at` of `text` lies inside a string or a key. The parser
// accepted everything before `at`, so quotes and escapes can be followed
// without further checks.
bool inside_string(std::string_view text, std::size_t at) {
  bool in = false;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (!in) {
      in = text[i] == '"';
    } else if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      in = false;
    }
  }
  return in;
}

// The number of bytes a UTF-8 sequence starting with `lead` claims; 0 for a
// byte that cannot start one.
std::size_t claimed_length(unsigned char lead) {
  if (lead >= 0xC0 && lead < 0xE0) return 2;
  if (lead >= 0xE0 && lead < 0xF0) return 3;
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  return 0;
}

// Where the bad UTF-8 sequence the parser stopped on at `at` begins: the
// lead byte shortly before whose claimed sequence reaches `at` (the parser
// stops on the byte that broke it, possibly a quote), else `at` itself when
// it is not ASCII; none when the byte at `at` is ASCII that no sequence
// claims (the failure is not the encoding's).
std::optional<std::size_t> bad_sequence_start(std::string_view text, std::size_t at) {
  for (std::size_t back = 3; back >= 1; --back) {
    if (at < back) continue;
    const std::size_t p = at - back;
    if (p + claimed_length(static_cast<unsigned char>(text[p])) > at) return p;
  }
  if (at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80) return at;
  return std::nullopt;
}

// The error for a failed parse that stopped at offset `at`.
SyntaxError failure(const error_code& ec, std::string_view text, std::size_t at) {
  // The parser reports invalid UTF-8 as a plain syntax error; say what it is.
  if (ec == bj::error::syntax && inside_string(text, at)) {
    if (auto start = bad_sequence_start(text, at)) return located("invalid UTF-8", text, *start);
  }
  return located(error_text(ec), text, at);
}

// `text` parsed as one document; with `unchecked_utf8` the bytes of strings
// are taken as they are (the caller vouches for them).
std::expected<Value, SyntaxError> parse_with(std::string_view text, bool unchecked_utf8) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = unchecked_utf8;
  bj::basic_parser<DomBuilder> parser(opts);
  error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(failure(ec, text, n));
  if (n != text.size()) {
    return std::unexpected(located("trailing characters", text, n));
  }
  return parser.handler().take();
}

// The value of the four hex digits at `at`, or nullopt.
std::optional<char16_t> hex4(std::string_view text, std::size_t at) {
  if (at > text.size() || text.size() - at < 4) return std::nullopt;
  unsigned v = 0;
  auto [end, err] = std::from_chars(text.data() + at, text.data() + at + 4, v, 16);
  if (err != std::errc() || end != text.data() + at + 4) return std::nullopt;
  return static_cast<char16_t>(v);
}

// `text` with every \u escape of a lone surrogate inside a string or key
// replaced by the half's three bytes; nullopt when there is none. Pairs (a
// high escape followed at once by a low one) stay escapes for the parser.
// Quotes and escapes are followed as the parser does; a text that does not
// parse is left for the parser to refuse.
std::optional<std::string> halves_unescaped(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!in_string || c == '"') {
      in_string = in_string ? false : c == '"';
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;
      continue;
    }
    const std::optional<char16_t> unit = hex4(text, i + 2);
    if (!unit || !(base::is_high_surrogate(*unit) || base::is_low_surrogate(*unit))) {
      i += 2;
      continue;
    }
    if (base::is_high_surrogate(*unit) && i + 12 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const std::optional<char16_t> next = hex4(text, i + 8);
      if (next && base::is_low_surrogate(*next)) {
        i += 12;
        continue;
      }
    }
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, i - copied));
    base::append_surrogate(*out, *unit);
    i += 6;
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::string SyntaxError::to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }

std::expected<Value, SyntaxError> parse(std::string_view text) { return parse_with(text, false); }

std::expected<AgentLine, SyntaxError> parse_agent_line(std::string_view text) {
  auto strict = parse_with(text, false);
  if (strict) return AgentLine{std::move(*strict), false};
  // Read again only when the text has something `parse` refuses that is
  // read here: the common line costs one parse.
  const bool valid = base::is_valid_utf8(text);
  std::string repaired;
  if (!valid) repaired = base::lossy_utf8(text);
  const std::string_view utf8 = valid ? text : std::string_view(repaired);
  std::optional<std::string> unescaped = halves_unescaped(utf8);
  if (valid && !unescaped) return std::unexpected(std::move(strict.error()));
  const std::string_view readable = unescaped ? std::string_view(*unescaped) : utf8;
  // The only bytes that are not UTF-8 left are the halves put in.
  auto lenient = parse_with(readable, true);
  if (!lenient) return std::unexpected(std::move(lenient.error()));
  return AgentLine{std::move(*lenient), unescaped.has_value()};
}

void settle_halves(Value& value, const std::string* keep) {
  switch (value.kind()) {
    case Kind::string:
      base::settle_surrogates(value.as_string(), &value.as_string() == keep);
      break;
    case Kind::array:
      for (Value& element : value.as_array()) settle_halves(element, keep);
      break;
    case Kind::object:
      for (Member& member : value.as_object()) {
        base::settle_surrogates(member.key, false);
        settle_halves(member.value, keep);
      }
      break;
    default:
      break;
  }
}

std::expected<Detached, SyntaxError> parse_detached(std::string_view text, const DetachSlot& slot) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  bj::basic_parser<DomBuilder> parser(opts, text, &slot);
  error_code ec;
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(failure(ec, text, n));
  if (n != text.size()) return std::unexpected(located("trailing characters", text, n));
  return Detached{parser.handler().take(), parser.handler().take_detached()};
}

std::optional<Position> value_end(std::string_view text, std::string_view key) {
  bj::parse_options opts;
  opts.max_depth = kMaxDepth;
  bj::basic_parser<EndWatcher> parser(opts, key);
  error_code ec;
  auto place = [&](std::size_t last) -> std::optional<Position> {
    SyntaxError at = located({}, text, last);
    return Position{at.line, at.column};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    parser.write_some(true, text.data() + i, 1, ec);
    if (ec) return std::nullopt;
    if (parser.handler().ended) {
      // A number's end shows only at the character after it.
      if (parser.handler().after_number && i > 0) return place(i - 1);
      return place(i);
    }
  }
  parser.write_some(false, nullptr, 0, ec);
  if (!ec && parser.handler().ended && !text.empty()) return place(text.size() - 1);
  return std::nullopt;
}

}  // namespace jov::json
