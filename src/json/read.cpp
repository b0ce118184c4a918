/*
 * Implements the Reader's error recording and path text, and the readers for strings, booleans,
 * doubles and raw values. Each reader checks the value's kind and either fills `out` or calls
 * `fail`, which records the error at the current path.
 */
#include "json/read.h"

#include <fmt/format.h>

namespace jov::json {

std::string ReadError::to_string() const {
  if (path.empty()) return message;
  return fmt::format("{}: {}", path, message);
}

bool Reader::fail(std::string message) {
  // Only the first failure is kept, with the path as it stands at that moment; later calls change
  // nothing.
  if (!error_) error_ = ReadError{std::move(message), path_text()};
  return false;
}

std::string Reader::path_text() const {
  std::string out;
  for (const Segment& s : path_) {
    if (s.is_index) {
      out += fmt::format("[{}]", s.index);
    } else {
      // Only keys take a dot, and only after something: keys records, index 2 and key name give
      // "records[2].name".
      if (!out.empty()) out += '.';
      out += s.key;
    }
  }
  return out;
}

bool read_json(Reader& r, Value& v, std::string& out) {
  if (!v.is_string()) return r.fail(invalid_type(describe(v), "a string"));
  out = std::move(v.as_string());
  return true;
}

bool read_json(Reader& r, Value& v, bool& out) {
  if (v.kind() != Kind::boolean) return r.fail(invalid_type(describe(v), "a boolean"));
  out = v.as_bool();
  return true;
}

bool read_json(Reader& r, Value& v, double& out) {
  switch (v.kind()) {
    case Kind::floating:
      out = v.as_double();
      return true;
    case Kind::unsigned_int:
      // Integers are widened to double; values above 2^53 may round.
      out = static_cast<double>(v.as_unsigned());
      return true;
    case Kind::negative_int:
      out = static_cast<double>(v.as_negative());
      return true;
    default:
      return r.fail(invalid_type(describe(v), "f64"));
  }
}

bool read_json(Reader&, Value& v, Value& out) {
  out = std::move(v);
  return true;
}

}  // namespace jov::json
