/*
 * Implements Value's signed constructor and key lookup, and the texts used in read errors.
 * `describe` names a value's kind, with its contents for scalars. `float_text` prints a double so
 * that it always reads as floating point.
 */
#include "json/value.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace jov::json {

Value::Value(std::int64_t i) {
  // A non-negative int64 is stored as unsigned, so negative_int only ever holds values below zero
  // from this constructor.
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    // When a key is repeated, the first match is returned.
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value*>(this)->find(key)); }

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // A whole number prints without a point, so 3.0 gives "3" and becomes "3.0", while "1e+20"
  // already has an exponent and is kept as it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int:
      return fmt::format("integer `{}`", v.as_unsigned());
    case Kind::negative_int:
      return fmt::format("integer `{}`", v.as_negative());
    case Kind::floating:
      return fmt::format("floating point `{}`", float_text(v.as_double()));
    case Kind::string:
      return "string " + base::quoted(v.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "value";
}

}  // namespace jov::json
