// Tables that describe how a record, a plain enumeration or an internally
// tagged enumeration travels as JSON, and the one reader and writer that
// walk them. A type declares its table once and both directions follow it,
// so a key's name, its order and its rules live in one place.
//
// Records: fields in declaration order, each
//  - required: must be present (and not null);
//  - optional: a std::optional member; absent or null leaves it unset;
//  - defaulted: absent keeps the value the default-constructed record holds;
//    null is refused like any other wrong type;
// and, separately, whether it may be left off at the end of the array form.
// Each field also carries its write rule: always, null when unset (the
// default for optional fields), left out when unset, left out when empty,
// or flattened (a nested record's own fields in place, without a key).
//
// A field without a reader is write-only (`written`, `flattened`): records
// sent but never received (responses, events, snapshots) and members that
// have no reader. Reading skips its key like an unknown one and leaves it out
// of the array form. A field without a writer is read-only; its table is
// never written.
//
// Reading a record from an object: keys are matched exactly, unknown keys
// are skipped, a key met twice is refused at once, and after the object the
// first absent required field is refused. From an array: the values in
// declaration order; a missing element is refused unless every remaining
// field may be left off, surplus elements are refused.
//
// Tables are constant data; reading and writing them is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/read.h"
#include "json/write.h"

namespace jov::json {

enum class Need : std::uint8_t { required, optional, defaulted };
enum class Emit : std::uint8_t { always, null_when_unset, omit_when_unset, omit_when_empty, flatten };

template <class T>
struct Field {
  std::string_view name;
  Need need;
  bool may_end_early;  // may be left off at the end of the array form
  Emit emit;
  bool (*read)(Reader&, Value&, T&);  // null: write-only
  void (*write)(Writer&, const T&);   // null: read-only
  bool (*empty)(const T&);            // unset optional / empty container

  constexpr Field leavable(bool yes = true) const {
    Field f = *this;
    f.may_end_early = yes;
    return f;
  }
  constexpr Field emit_as(Emit e) const {
    Field f = *this;
    f.emit = e;
    return f;
  }
};

namespace detail {

template <auto M>
struct member_of;
template <class C, class F, F C::*M>
struct member_of<M> {
  using owner = C;
  using type = F;
};

template <class F>
constexpr bool is_empty_value(const F& f) {
  if constexpr (requires { f.has_value(); }) {
    return !f.has_value();
  } else if constexpr (requires { f.empty(); }) {
    return f.empty();
  } else {
    return false;
  }
}

template <auto M>
constexpr Field<typename member_of<M>::owner> make_field(std::string_view name, Need need, bool leavable, Emit emit) {
  using C = typename member_of<M>::owner;
  return Field<C>{
      name,
      need,
      leavable,
      emit,
      [](Reader& r, Value& v, C& obj) -> bool { return read_json(r, v, obj.*M); },
      [](Writer& w, const C& obj) { write_json(w, obj.*M); },
      [](const C& obj) -> bool { return is_empty_value(obj.*M); },
  };
}

template <auto M>
constexpr Field<typename member_of<M>::owner> make_written(std::string_view name, Emit emit) {
  using C = typename member_of<M>::owner;
  return Field<C>{
      name,
      Need::defaulted,
      true,
      emit,
      nullptr,
      [](Writer& w, const C& obj) { write_json(w, obj.*M); },
      [](const C& obj) -> bool { return is_empty_value(obj.*M); },
  };
}

}  // namespace detail

template <auto M>
constexpr auto required(std::string_view name) {
  return detail::make_field<M>(name, Need::required, false, Emit::always);
}
template <auto M>
constexpr auto optional(std::string_view name, Emit emit = Emit::null_when_unset) {
  return detail::make_field<M>(name, Need::optional, false, emit);
}
template <auto M>
constexpr auto defaulted(std::string_view name, Emit emit = Emit::always) {
  return detail::make_field<M>(name, Need::defaulted, true, emit);
}

// Write-only: the member under `name`, by its own writer.
template <auto M>
constexpr auto written(std::string_view name, Emit emit = Emit::always) {
  return detail::make_written<M>(name, emit);
}

// Write-only: the member's own fields in place, by its write_json_fields.
template <auto M>
constexpr auto flattened() {
  using C = typename detail::member_of<M>::owner;
  return Field<C>{
      {},
      Need::defaulted,
      true,
      Emit::flatten,
      nullptr,
      [](Writer& w, const C& obj) { write_json_fields(w, obj.*M); },
      [](const C&) -> bool { return false; },
  };
}

template <class T>
struct Shape {
  // The record's expectation text: "struct AgentRecord",
  // "struct variant AgentConfig::Fake".
  std::string_view expecting;
  std::span<const Field<T>> fields;
};

// --- records --------------------------------------------------------------

template <class T>
bool read_fields_from_object(Reader& r, Object& obj, T& out, const Shape<T>& s) {
  const std::size_t n = s.fields.size();
  std::uint64_t seen = 0;  // records have fewer than 64 fields
  for (Member& m : obj) {
    std::size_t i = 0;
    while (i < n && (s.fields[i].read == nullptr || s.fields[i].name != m.key)) ++i;
    if (i == n) continue;
    if (seen & (std::uint64_t{1} << i)) return r.fail(duplicate_field(m.key));
    seen |= std::uint64_t{1} << i;
    const Field<T>& f = s.fields[i];
    r.enter(m.key);
    if (!f.read(r, m.value, out)) return false;
    r.leave();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && s.fields[i].need == Need::required) {
      return r.fail(missing_field(s.fields[i].name));
    }
  }
  return true;
}

// Reads the fields from `arr[offset..]`; write-only fields take no element.
template <class T>
bool read_fields_from_array(Reader& r, Array& arr, std::size_t offset, T& out, const Shape<T>& s) {
  const std::size_t given = arr.size() - offset;
  std::size_t n = 0;
  for (const Field<T>& f : s.fields) n += f.read != nullptr ? 1 : 0;
  std::size_t at = 0;  // elements read so far
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    const Field<T>& f = s.fields[i];
    if (f.read == nullptr) continue;
    if (at >= given) {
      // The first remaining field that may not be left off names the length.
      std::size_t pos = at;
      for (std::size_t k = i; k < s.fields.size(); ++k) {
        if (s.fields[k].read == nullptr) continue;
        if (!s.fields[k].may_end_early) return r.fail(invalid_length(pos, with_elements(s.expecting, n)));
        ++pos;
      }
      return true;
    }
    r.enter(offset + at);
    if (!f.read(r, arr[offset + at], out)) return false;
    r.leave();
    ++at;
  }
  if (given > n) {
    if (r.buffered()) return r.fail(invalid_length(given, elements_in_sequence(n)));
    return r.fail(std::string(kTrailingElements));
  }
  return true;
}

template <class T>
bool read_record(Reader& r, Value& v, T& out, const Shape<T>& s) {
  if (v.is_object()) return read_fields_from_object(r, v.as_object(), out, s);
  if (v.is_array()) return read_fields_from_array(r, v.as_array(), 0, out, s);
  return r.fail(invalid_type(describe(v), s.expecting));
}

// The fields without the surrounding braces, for records written flattened
// after a tag.
template <class T>
void write_fields(Writer& w, const T& x, const Shape<T>& s) {
  for (const Field<T>& f : s.fields) {
    if ((f.emit == Emit::omit_when_unset || f.emit == Emit::omit_when_empty) && f.empty(x)) continue;
    if (f.emit != Emit::flatten) w.key(f.name);
    f.write(w, x);
  }
}

template <class T>
void write_record(Writer& w, const T& x, const Shape<T>& s) {
  w.begin_object();
  write_fields(w, x, s);
  w.end_object();
}

// --- plain enumerations -----------------------------------------------------
//
// An enumeration whose values are 0..n-1 in declaration order, each with the
// JSON name at the same position in `names`.

std::size_t find_name(std::span<const std::string_view> names, std::string_view name);

// Reads the variant name; returns its index or names.size() after failing.
std::size_t read_enum_index(Reader& r, Value& v, std::span<const std::string_view> names);

template <class E>
bool read_enum(Reader& r, Value& v, E& out, std::span<const std::string_view> names) {
  std::size_t i = read_enum_index(r, v, names);
  if (i == names.size()) return false;
  out = static_cast<E>(i);
  return true;
}

template <class E>
void write_enum(Writer& w, E e, std::span<const std::string_view> names) {
  w.string(names[static_cast<std::size_t>(e)]);
}

// --- internally tagged enumerations -------------------------------------------
//
// A std::variant whose alternatives are records, each with a Shape, written
// as one flat object whose first key is the tag.

template <class V>
struct Case {
  std::string_view name;
  bool (*read_object)(Reader&, Object&, V&);
  bool (*read_array)(Reader&, Array&, std::size_t, V&);
  void (*write)(Writer&, const V&);
};

template <class V, class A, const Shape<A>& S>
constexpr Case<V> variant_case(std::string_view name) {
  return Case<V>{
      name,
      [](Reader& r, Object& obj, V& out) -> bool {
        A& a = out.template emplace<A>();
        return read_fields_from_object(r, obj, a, S);
      },
      [](Reader& r, Array& arr, std::size_t offset, V& out) -> bool {
        A& a = out.template emplace<A>();
        return read_fields_from_array(r, arr, offset, a, S);
      },
      [](Writer& w, const V& v) { write_fields(w, std::get<A>(v), S); },
  };
}

// A write-only case: its readers are null, so the TaggedShape holding it is
// written and never read.
template <class V, class A, const Shape<A>& S>
constexpr Case<V> written_case(std::string_view name) {
  return Case<V>{
      name,
      nullptr,
      nullptr,
      [](Writer& w, const V& v) { write_fields(w, std::get<A>(v), S); },
  };
}

template <class V>
struct TaggedShape {
  std::string_view expecting;  // "internally tagged enum CoreCommand"
  std::string_view tag;        // "type" or "kind"
  std::span<const Case<V>> cases;
  std::span<const std::string_view> names;  // the cases' names, in order
};

// Reads the tag value; returns the case index or names.size() after failing.
std::size_t read_tag(Reader& r, Value& tag, std::span<const std::string_view> names);

template <class V>
bool read_tagged(Reader& r, Value& v, V& out, const TaggedShape<V>& s) {
  if (v.is_object()) {
    Object& obj = v.as_object();
    Value* tag = nullptr;
    for (Member& m : obj) {
      if (m.key != s.tag) continue;
      if (tag != nullptr) return r.fail(duplicate_field(s.tag));
      tag = &m.value;
    }
    if (tag == nullptr) return r.fail(missing_field(s.tag));
    std::size_t i = read_tag(r, *tag, s.names);
    if (i == s.names.size()) return false;
    // The tag stays in the object; no variant declares a field by its name,
    // so the record reader skips it like any unknown key.
    Reader::ModeScope buffered(r, Mode::buffered);
    return s.cases[i].read_object(r, obj, out);
  }
  if (v.is_array()) {
    Array& arr = v.as_array();
    if (arr.empty()) return r.fail(missing_field(s.tag));
    std::size_t i = read_tag(r, arr[0], s.names);
    if (i == s.names.size()) return false;
    Reader::ModeScope buffered(r, Mode::buffered);
    return s.cases[i].read_array(r, arr, 1, out);
  }
  return r.fail(invalid_type(describe(v), s.expecting));
}

// The tag and the variant's fields without the surrounding braces.
template <class V>
void write_tagged_fields(Writer& w, const V& v, const TaggedShape<V>& s) {
  w.key(s.tag);
  w.string(s.cases[v.index()].name);
  s.cases[v.index()].write(w, v);
}

template <class V>
void write_tagged(Writer& w, const V& v, const TaggedShape<V>& s) {
  w.begin_object();
  write_tagged_fields(w, v, s);
  w.end_object();
}

}  // namespace jov::json
