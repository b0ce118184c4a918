// Key-by-key helpers for the writers of the response records, which are
// written by hand because their members (snapshots, events, stored records)
// can be written but not read.
//
// Each helper writes one key and its value with the value's own writer,
// found by argument-dependent lookup. Stateless; thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "json/write.h"

namespace jov::proto::emit {

template <class T>
void field(json::Writer& w, std::string_view key, const T& x) {
  w.key(key);
  write_json(w, x);
}

// The key only when the value is set.
template <class T>
void field_if_set(json::Writer& w, std::string_view key, const std::optional<T>& x) {
  if (x) field(w, key, *x);
}

// The key only when the list is not empty.
template <class T>
void field_if_any(json::Writer& w, std::string_view key, const std::vector<T>& xs) {
  if (!xs.empty()) field(w, key, xs);
}

}  // namespace jov::proto::emit
