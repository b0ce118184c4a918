// Writing JSON text.
//
// `Writer` streams compact JSON (no white space) or, for files people read,
// pretty JSON with two-space indentation. Strings are written as raw UTF-8
// with only the escapes JSON requires (quote, backslash, control characters).
// Every writable type has an overload
//     void write_json(Writer& w, const T& x);
// found by argument-dependent lookup.
//
// Writing never throws. The one failure is a file-system path that is not
// valid UTF-8 (`path`): the writer then records an error and the caller's
// `try_to_text` returns it. A plain string with invalid UTF-8 (text from a
// child process, say) is written with one U+FFFD for each ill-formed
// sequence (maximal subparts, `base::decode_char`), so the output is always
// valid JSON.
//
// Not thread-safe: one Writer per document.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/value.h"

namespace jov::json {

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object key; the value follows with the next call.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void unsigned_int(std::uint64_t u);
  void signed_int(std::int64_t i);
  void floating(double d);
  void string(std::string_view s);
  // A file-system path: fails the writer when it is not valid UTF-8.
  void path(std::string_view p);
  // Pre-serialised JSON, copied as it is.
  void raw(std::string_view json);
  // Bytes that go before the document, outside JSON (a frame's header, say),
  // so that the document is written after them in the same block: only
  // before the first value.
  void preface(std::string_view bytes) { out_ += bytes; }

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // Room for `bytes` of output, so a large document is not copied into a
  // larger block each time it outgrows its own; a large room is made
  // resident at once (base::prefault), since it is about to be written.
  void reserve(std::size_t bytes);

 private:
  void before_value();
  void escape(std::string_view s);

  std::string out_;
  std::string error_;
  // Per open container: whether it already holds an element.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
  bool pretty_;
};

namespace detail {
// The most bytes `s` takes once quoted and escaped by `Writer`, which makes
// that much room before it writes: exact for valid UTF-8.
std::size_t escaped_size_bound(std::string_view s);
}  // namespace detail

inline void write_json(Writer& w, const std::string& s) { w.string(s); }
inline void write_json(Writer& w, std::string_view s) { w.string(s); }
inline void write_json(Writer& w, const char* s) { w.string(s); }
inline void write_json(Writer& w, bool b) { w.boolean(b); }
inline void write_json(Writer& w, double d) { w.floating(d); }
void write_json(Writer& w, const Value& v);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) void write_json(Writer& w,
                                                                                                        T i) {
  if constexpr (std::is_unsigned_v<T>) {
    w.unsigned_int(i);
  } else {
    w.signed_int(i);
  }
}

template <class T>
void write_json(Writer& w, const std::optional<T>& x) {
  if (x) {
    write_json(w, *x);
  } else {
    w.null();
  }
}

template <class T>
void write_json(Writer& w, const std::vector<T>& xs) {
  w.begin_array();
  for (const T& x : xs) write_json(w, x);
  w.end_array();
}

// Keys in ascending byte order (std::string compares as unsigned bytes).
template <class T>
void write_json(Writer& w, const std::map<std::string, T>& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    write_json(w, v);
  }
  w.end_object();
}

template <class T>
std::string to_text(const T& x) {
  Writer w;
  write_json(w, x);
  return w.take();
}

template <class T>
std::string to_pretty_text(const T& x) {
  Writer w(true);
  write_json(w, x);
  return w.take();
}

// For values that may hold a path: the text, or the writer's error.
template <class T>
std::expected<std::string, std::string> try_to_text(const T& x) {
  Writer w;
  write_json(w, x);
  if (w.failed()) return std::unexpected(w.error());
  return w.take();
}

}  // namespace jov::json
