// Statement helpers shared by the store's routines.
//
// `statement` takes a statement from the connection's cache and binds its
// parameters; `execute` also runs it and reports the rows it changed;
// `in_transaction` runs a body between BEGIN DEFERRED and COMMIT. `Row`
// reads the columns of the current row into record fields with the column
// encodings of the file format, keeping the first failure so that a whole
// record can be read before one check.
//
// Every statement text given here is a fixed text of the store, never one
// with values inserted: values are always bound.
//
// Thread-safety: none; everything works on a connection its caller holds
// exclusively (the store's lock). Failures are Storage errors; nothing
// throws except allocation failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/store.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace jov::store::sqlite {

using Status = std::expected<void, core::CoreError>;

// The cached statement for `sql` with `args` bound to ?1, ?2 ...
template <class... Args>
core::StoreResult<Statement> statement(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(storage(stmt.error()));
  if constexpr (sizeof...(Args) > 0) {
    if (auto bound = stmt->bind_all(args...); !bound) return std::unexpected(storage(bound.error()));
  }
  return std::move(*stmt);
}

// Runs `sql` with `args` bound; returns the number of rows it changed.
template <class... Args>
core::StoreResult<std::int64_t> execute(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = statement(conn, sql, args...);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto done = stmt->run(); !done) return std::unexpected(storage(done.error()));
  return conn.changes();
}

// Advances `stmt`: true when a row is ready.
inline core::StoreResult<bool> next_row(Statement& stmt) { return or_storage(stmt.step()); }

// Steps `stmt` to its end, turning each row into a T with `from_row`
// (returning StoreResult<T>); the first failure fails the whole list.
// `expected_rows` only reserves room: a long list then never moves its
// records into a larger block as it grows.
template <class T, class F>
core::StoreResult<std::vector<T>> collect(Statement& stmt, F&& from_row, std::size_t expected_rows = 0) {
  std::vector<T> out;
  out.reserve(expected_rows);
  for (;;) {
    auto more = next_row(stmt);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    auto record = from_row(stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
}

// Runs `body()` (returning StoreResult<T>) in one deferred transaction.
// When the body or the COMMIT fails, the transaction is rolled back and the
// failure returned, so nothing of it stays.
template <class F>
std::invoke_result_t<F&> in_transaction(Connection& conn, F&& body) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(storage(tx.error()));
  auto result = body();
  if (!result) return result;  // the guard rolls back
  if (auto committed = tx->commit(); !committed) return std::unexpected(storage(committed.error()));
  return result;
}

// Reads the columns of a statement's current row (0-based). Each reader
// returns a plain value; on a failure it returns a default value and keeps
// the first failure, which status() then reports. Read the whole record,
// then check status() once.
class Row {
 public:
  explicit Row(const Statement& stmt) : stmt_(stmt) {}

  // Text, identifier, optional text or identifier (NULL is absent).
  template <class T>
  T get(int index) {
    auto value = stmt_.get<T>(index);
    if (value) return std::move(*value);
    fail(storage(value.error()));
    return T{};
  }
  // A flag: any non-zero integer is true.
  bool flag(int index) { return get<bool>(index); }
  // An unsigned 64-bit value stored with the same bits (instants, sizes).
  std::uint64_t bits(int index) { return static_cast<std::uint64_t>(get<std::int64_t>(index)); }
  std::optional<std::uint64_t> optional_bits(int index) {
    auto v = get<std::optional<std::int64_t>>(index);
    if (!v) return std::nullopt;
    return static_cast<std::uint64_t>(*v);
  }
  // A count or position: a negative stored value reads as 0.
  std::uint64_t count(int index) { return clamp(get<std::int64_t>(index)); }
  std::optional<std::uint64_t> optional_count(int index) {
    auto v = get<std::optional<std::int64_t>>(index);
    if (!v) return std::nullopt;
    return clamp(*v);
  }
  // A position of 32 bits: negative reads as 0, otherwise the low 32 bits.
  std::uint32_t position(int index) { return static_cast<std::uint32_t>(count(index)); }
  // The low 32 bits of the stored integer.
  std::uint32_t low32(int index) { return static_cast<std::uint32_t>(get<std::int64_t>(index)); }

  // A value stored as JSON text (an enumeration or a document), read back
  // with its reader; a failure names `column` ("table.column").
  template <class T>
  T json(int index, std::string_view column) {
    auto text = stmt_.text_view(index);
    if (!text) {
      fail(core::CoreError::storage(fmt::format("{}: {}", column, text.error().message)));
      return T{};
    }
    auto value = decode<T>(*text, column);
    if (value) return std::move(*value);
    fail(std::move(value.error()));
    return T{};
  }

  // Records a failure found by the caller; the first one counts.
  void fail(core::CoreError error) {
    if (!error_) error_ = std::move(error);
  }
  bool ok() const { return !error_.has_value(); }
  Status status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static std::uint64_t clamp(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

  const Statement& stmt_;
  std::optional<core::CoreError> error_;
};

// Saves every item with `save(conn, item)` in one transaction: all or none.
template <class T, class Save>
Status save_each(Connection& conn, const std::vector<T>& items, Save save) {
  return in_transaction(conn, [&]() -> Status {
    for (const T& item : items) {
      if (auto saved = save(conn, item); !saved) return saved;
    }
    return {};
  });
}

// Drops the changed-row count of a write.
inline Status done(std::expected<std::int64_t, core::CoreError> changed) {
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

}  // namespace jov::store::sqlite
