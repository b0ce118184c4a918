#include "json/write.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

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

}  // namespace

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
  out_ += '"';
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  const char* const data = s.data();
  const std::size_t size = s.size();
  const bool* const plain = kPlain.data();
  for (std::size_t i = 0; i < size;) {
    while (i < size && plain[static_cast<unsigned char>(data[i])]) ++i;
    if (i == size) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      const base::DecodedChar decoded = base::decode_char(s.substr(i));
      if (!decoded.valid) {
        out_.append(s.data() + run, i - run);
        out_ += "\xEF\xBF\xBD";  // U+FFFD for each maximal ill-formed subpart
      }
      i += decoded.size;
      if (!decoded.valid) run = i;
      continue;
    }
    out_.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      default:
        out_ += "\\u00";
        out_ += kHex[c >> 4];
        out_ += kHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out_.append(s.data() + run, s.size() - run);
  out_ += '"';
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
