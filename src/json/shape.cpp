/*
 * Turns an enumeration variant's name, or an internally tagged value's tag, into its index in
 * `names`. A failure is recorded in the Reader and signalled by returning names.size(). The direct
 * and buffered paths word their errors differently, and only the buffered path accepts {"name":
 * {}} as a unit or a numeric tag.
 */
#include "json/shape.h"

#include <fmt/format.h>

namespace jov::json {

std::size_t find_name(std::span<const std::string_view> names, std::string_view name) {
  std::size_t i = 0;
  while (i < names.size() && names[i] != name) ++i;
  // This is a linear search, and it returns names.size() when the name is absent, the value that
  // callers treat as failure.
  return i;
}

namespace {

std::size_t named(Reader& r, std::string_view name, std::span<const std::string_view> names) {
  std::size_t i = find_name(names, name);
  if (i == names.size()) r.fail(unknown_variant(name, names));
  return i;
}

}  // namespace

std::size_t read_enum_index(Reader& r, Value& v, std::span<const std::string_view> names) {
  const std::size_t none = names.size();
  if (v.is_string()) return named(r, v.as_string(), names);
  if (v.is_object()) {
    // {"name": null}; on the buffered path also {"name": {}}.
    Object& obj = v.as_object();
    if (obj.size() != 1) {
      if (r.buffered())
        r.fail(invalid_value("map", "map with a single key"));
      else
        r.fail(std::string(kExpectedValue));
      return none;
    }
    std::size_t i = named(r, obj[0].key, names);
    if (i == none) return none;
    Value& unit = obj[0].value;
    bool empty_map = unit.is_object() && unit.as_object().empty();
    if (!unit.is_null() && !(r.buffered() && empty_map)) {
      // The path is entered and never left, because reading stops at this failure and the error
      // should name the key.
      r.enter(obj[0].key);
      r.fail(invalid_type(describe(unit), "unit"));
      return none;
    }
    return i;
  }
  if (r.buffered())
    r.fail(invalid_type(describe(v), "string or map"));
  else
    r.fail(std::string(kExpectedValue));
  return none;
}

std::size_t read_tag(Reader& r, Value& tag, std::span<const std::string_view> names) {
  const std::size_t none = names.size();
  if (tag.is_string()) return named(r, tag.as_string(), names);
  if (r.buffered() && tag.kind() == Kind::unsigned_int) {
    std::uint64_t i = tag.as_unsigned();
    // With three names, a tag of 1 picks case 1, while 3 is refused with "variant index 0 <= i <
    // 3".
    if (i < names.size()) return static_cast<std::size_t>(i);
    r.fail(invalid_value(describe(tag), fmt::format("variant index 0 <= i < {}", names.size())));
    return none;
  }
  r.fail(invalid_type(describe(tag), "variant identifier"));
  return none;
}

}  // namespace jov::json
