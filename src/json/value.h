// The JSON document model.
//
// A `Value` is what the parser produces and what the readers walk. Unlike
// most DOMs it keeps an object's members in document order *including
// repeated keys*, so that readers can refuse duplicates or let the later one
// win as each type's rules require, and it keeps the class of every number
// (unsigned, negative, floating point) with its exact value, so that error
// texts can describe what was found.
//
// Values own all their data. Readers may move strings out of a value they
// consume. Not thread-safe; a value belongs to one reader at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace jov::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : std::uint8_t { null, boolean, unsigned_int, negative_int, floating, string, array, object };

class Value {
 public:
  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  // Non-negative values are stored as unsigned, like the parser does.
  Value(std::int64_t i);
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors; calling one for the wrong kind is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }

  // First member with `key`, or null when there is none or this is no object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// How error texts describe a value that was found: "integer `5`",
// "boolean `true`", "string \"x\"", "null", "map", "sequence",
// "floating point `1.5`".
std::string describe(const Value& v);

// The display form of a float in descriptions: shortest exact digits and
// always a decimal point ("1.0", "1.5", "1e300" stays as written).
std::string float_text(double d);

}  // namespace jov::json
