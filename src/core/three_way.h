// A patch field with three states: keep the current value (the request did
// not name the field), clear it (named with null) or set it (named with a
// value).
//
// JSON: declare the field `defaulted` so that absence keeps the default
// "keep"; null reads as "clear", any other value as "set". Written only when
// not "keep" (null for "clear").
#pragma once

#include <optional>
#include <utility>

#include "json/read.h"
#include "json/write.h"

namespace jov::core {

template <class T>
class ThreeWay {
 public:
  enum class State { keep, clear, set };

  ThreeWay() = default;
  static ThreeWay keep() { return ThreeWay(); }
  static ThreeWay clear() {
    ThreeWay t;
    t.state_ = State::clear;
    return t;
  }
  static ThreeWay set(T value) {
    ThreeWay t;
    t.state_ = State::set;
    t.value_ = std::move(value);
    return t;
  }

  State state() const { return state_; }
  bool is_keep() const { return state_ == State::keep; }
  bool is_clear() const { return state_ == State::clear; }
  bool is_set() const { return state_ == State::set; }
  // Only when set.
  const T& value() const { return *value_; }
  T& value() { return *value_; }

  // Applies the patch to `current`: keep leaves it, clear unsets it, set
  // replaces it.
  void apply_to(std::optional<T>& current) const {
    if (state_ == State::clear) current.reset();
    if (state_ == State::set) current = value_;
  }

  // For the writer's "left out when empty" rule: nothing to say when keep.
  bool empty() const { return state_ == State::keep; }

  friend bool operator==(const ThreeWay&, const ThreeWay&) = default;

  friend bool read_json(json::Reader& r, json::Value& v, ThreeWay& out) {
    if (v.is_null()) {
      out = clear();
      return true;
    }
    T value{};
    if (!read_json(r, v, value)) return false;
    out = set(std::move(value));
    return true;
  }
  friend void write_json(json::Writer& w, const ThreeWay& x) {
    if (x.is_set()) {
      write_json(w, *x.value_);
    } else {
      w.null();
    }
  }

 private:
  State state_ = State::keep;
  std::optional<T> value_;
};

}  // namespace jov::core
