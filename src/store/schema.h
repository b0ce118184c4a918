// The store's connection settings, schema version and column encodings.
//
// The schema itself (17 tables at version 13) is built by the migration
// ladder in store/migrate.h, which creates a new file from nothing and
// brings an older one up; this file holds what every store routine shares:
// the settings applied once per connection, the `user_version` handling,
// the mapping of database errors to `CoreError::storage`, and how
// enumeration values and whole records are written into columns (their
// JSON text, compact, quotation marks included for enumerations).
//
// Every function works on a connection its caller holds exclusively (the
// store's lock); none keeps state. Failures are Storage errors carrying the
// engine's or the JSON library's text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "json/read.h"
#include "json/write.h"
#include "store/sqlite.h"

namespace jov::store {

// The schema version this build reads and writes.
inline constexpr std::int64_t kSchemaVersion = 13;

namespace sqlite {

// Any error of the database layer as CoreError::storage with its text.
core::CoreError storage(const Error& error);

// `result` with its error, if any, turned into CoreError::storage.
template <class T>
std::expected<T, core::CoreError> or_storage(Result<T> result) {
  if (!result) return std::unexpected(storage(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace sqlite

// Applies, in this order, journal_mode = WAL, foreign_keys = ON and
// synchronous = NORMAL; the first failure ends it.
std::expected<void, core::CoreError> apply_connection_settings(sqlite::Connection& conn);

// The database's `PRAGMA user_version`.
std::expected<std::int64_t, core::CoreError> read_schema_version(sqlite::Connection& conn);
// Sets `PRAGMA user_version`; inside a transaction it takes effect with it.
std::expected<void, core::CoreError> write_schema_version(sqlite::Connection& conn, std::int64_t version);

// Refuses a version newer than kSchemaVersion with "database schema version
// {} is newer than supported version {}".
std::expected<void, core::CoreError> check_schema_version(std::int64_t version);

// The compact JSON text of a value as stored in its column: for an
// enumeration the quoted name ("\"team\""), for a record its document.
template <class T>
std::expected<std::string, core::CoreError> encode(const T& value) {
  auto text = json::try_to_text(value);
  if (!text) return std::unexpected(core::CoreError::storage(std::move(text.error())));
  return std::move(*text);
}

// Reads a value back from its column text. A failure is a Storage error with
// the JSON reader's text, preceded by "{column}: " when a column is named
// (for example "threads.kind"), so a damaged row can be found.
template <class T>
std::expected<T, core::CoreError> decode(std::string_view text, std::string_view column = {}) {
  auto value = json::from_text<T>(text);
  if (!value) {
    std::string why = value.error().to_string();
    if (!column.empty()) why = fmt::format("{}: {}", column, why);
    return std::unexpected(core::CoreError::storage(std::move(why)));
  }
  return std::move(*value);
}

}  // namespace jov::store
