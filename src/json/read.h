// Reading typed values out of a `Value`.
//
// Every readable type has an overload
//     bool read_json(Reader& r, Value& v, T& out);
// found by argument-dependent lookup (primitives and containers here, records
// next to their types). It returns true with `out` filled, or false after
// recording the first error in `r`; on false `out` is unspecified and the
// caller discards it. Readers may move strings out of `v`.
//
// A value is read on one of two paths, which differ in a few rules:
//  - direct: a JSON text read as a whole (request bodies, stored columns);
//  - buffered: the fields of a variant nested inside an internally tagged
//    value, which is taken in whole before its tag is known.
// The reader switches to buffered itself when it descends into a tagged
// value's fields. The reader also tracks the path of the value being read, so
// that an error can name where it happened ("command.record.name").
//
// Not thread-safe: one Reader per read.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/errors.h"
#include "json/parse.h"
#include "json/value.h"

namespace jov::json {

enum class Mode : std::uint8_t { direct, buffered };

struct ReadError {
  std::string message;
  // Dotted path of the offending value inside the document, array positions
  // in brackets ("records[2].name"); empty for the document itself.
  std::string path;
  // "{path}: {message}", or the message alone at the top.
  std::string to_string() const;
};

class Reader {
 public:
  explicit Reader(Mode mode = Mode::direct) : mode_(mode) {}

  Mode mode() const { return mode_; }
  bool buffered() const { return mode_ == Mode::buffered; }

  // Records `message` as the error at the current path unless an error is
  // already recorded. Always returns false so readers can `return r.fail(..)`.
  bool fail(std::string message);
  bool failed() const { return error_.has_value(); }
  ReadError take_error() { return std::move(*error_); }

  // Path bookkeeping; keys must outlive the read (they point into the value).
  void enter(std::string_view key) { path_.push_back(Segment{key, 0, false}); }
  void enter(std::size_t index) { path_.push_back(Segment{{}, index, true}); }
  void leave() { path_.pop_back(); }

  // Switches to `mode` until the scope ends.
  class ModeScope {
   public:
    ModeScope(Reader& r, Mode m) : r_(r), saved_(r.mode_) { r.mode_ = m; }
    ~ModeScope() { r_.mode_ = saved_; }
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;

   private:
    Reader& r_;
    Mode saved_;
  };

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::string path_text() const;

  Mode mode_;
  std::vector<Segment> path_;
  std::optional<ReadError> error_;
};

// --- primitives -----------------------------------------------------------

bool read_json(Reader& r, Value& v, std::string& out);
bool read_json(Reader& r, Value& v, bool& out);
bool read_json(Reader& r, Value& v, double& out);
bool read_json(Reader& r, Value& v, Value& out);

namespace detail {
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) bool read_json(Reader& r, Value& v, T& out) {
  constexpr std::string_view name = detail::int_name<T>();
  switch (v.kind()) {
    case Kind::unsigned_int: {
      std::uint64_t u = v.as_unsigned();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return r.fail(invalid_value(describe(v), name));
      out = static_cast<T>(u);
      return true;
    }
    case Kind::negative_int: {
      std::int64_t i = v.as_negative();
      if constexpr (std::is_unsigned_v<T>) {
        return r.fail(invalid_value(describe(v), name));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return r.fail(invalid_value(describe(v), name));
        out = static_cast<T>(i);
        return true;
      }
    }
    default:
      return r.fail(invalid_type(describe(v), name));
  }
}

// --- containers -----------------------------------------------------------

// Null (or, for a field, absence) is "unset"; anything else is read as T.
template <class T>
bool read_json(Reader& r, Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return read_json(r, v, *out);
}

template <class T>
bool read_json(Reader& r, Value& v, std::vector<T>& out) {
  if (!v.is_array()) return r.fail(invalid_type(describe(v), "a sequence"));
  Array& a = v.as_array();
  out.clear();
  out.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    r.enter(i);
    T& elem = out.emplace_back();
    if (!read_json(r, a[i], elem)) return false;
    r.leave();
  }
  return true;
}

// A key given twice keeps the later value.
template <class T>
bool read_json(Reader& r, Value& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return r.fail(invalid_type(describe(v), "a map"));
  out.clear();
  for (Member& m : v.as_object()) {
    r.enter(m.key);
    T value{};
    if (!read_json(r, m.value, value)) return false;
    r.leave();
    out.insert_or_assign(m.key, std::move(value));
  }
  return true;
}

// --- entry points ---------------------------------------------------------

template <class T>
std::expected<T, ReadError> from_value(Value& v, Mode mode = Mode::direct) {
  Reader r(mode);
  T out{};
  if (!read_json(r, v, out)) return std::unexpected(r.take_error());
  return out;
}

// Parses `text` and reads it as T. A syntax error is reported with its line
// and column and an empty path.
template <class T>
std::expected<T, ReadError> from_text(std::string_view text, Mode mode = Mode::direct) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(ReadError{parsed.error().to_string(), {}});
  return from_value<T>(*parsed, mode);
}

}  // namespace jov::json
