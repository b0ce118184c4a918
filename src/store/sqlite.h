// A thin layer over the SQLite C API.
//
// `Connection` owns one database handle and a cache of prepared statements;
// `Statement` is one prepared statement with typed binding and column
// reading; `Transaction` is a deferred transaction that rolls back unless it
// was committed. Every failure is an `Error` value carrying the engine's
// result code and text; nothing here throws.
//
// Lifetimes: a Statement and a Transaction borrow their Connection, which
// must outlive them. Moving a Connection keeps its statements valid.
//
// Thread-safety: none. The handle is opened without the engine's own mutex,
// so a Connection and everything borrowed from it belong to one thread at a
// time; the store's lock provides that.
//
// The first open sets the engine's allocator for the whole process, once:
// the engine's own, with blocks of base::kPrefaultBytes and more made
// resident as they are handed out (base::prefault).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/ids.h"

struct sqlite3;
struct sqlite3_stmt;

namespace jov::store::sqlite {

// A failure of the engine or of a value conversion around it.
struct Error {
  // The engine's extended result code; kConversion for a value that did not
  // fit the column or parameter it was meant for.
  int code = 0;
  std::string message;

  static constexpr int kConversion = -1;

  const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Text bound for one run of a statement without being copied
// (`Statement::bind_borrowed_text`).
struct BorrowedText {
  std::string_view text;
};

// The storage class of a column value in the current row.
enum class ColumnType { integer, real, text, blob, null };

class Connection;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // A cached statement goes back to its connection's cache (reset, bindings
  // cleared); any other is finalised.
  ~Statement();

  // --- parameters (1-based, as ?1, ?2 ... in the text) ---
  Result<void> bind_null(int index);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  // The text without the engine's copy of it (a reply of many megabytes):
  // it must stay alive and unchanged until the statement is rebound,
  // released or stepped for the last time with it.
  Result<void> bind_borrowed_text(int index, std::string_view value);

  Result<void> bind(int index, std::nullptr_t) { return bind_null(index); }
  Result<void> bind(int index, std::string_view value) { return bind_text(index, value); }
  Result<void> bind(int index, BorrowedText value) { return bind_borrowed_text(index, value.text); }
  Result<void> bind(int index, const std::string& value) { return bind_text(index, value); }
  Result<void> bind(int index, const char* value) { return bind_text(index, value); }
  Result<void> bind(int index, double value) { return bind_double(index, value); }
  // Flags as 1 or 0; integers as signed 64 bits. An unsigned value above the
  // signed range is refused rather than stored with a different meaning.
  template <std::integral T>
  Result<void> bind(int index, T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return bind_int64(index, value ? 1 : 0);
    } else if constexpr (std::is_unsigned_v<T>) {
      if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return out_of_range(index, static_cast<std::uint64_t>(value));
      }
      return bind_int64(index, static_cast<std::int64_t>(value));
    } else {
      return bind_int64(index, static_cast<std::int64_t>(value));
    }
  }
  template <class Tag>
  Result<void> bind(int index, const core::Id<Tag>& id) {
    return bind_text(index, id.str());
  }
  // NULL when absent.
  template <class T>
  Result<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // Binds the values to ?1, ?2 ... in order; stops at the first failure.
  template <class... Args>
  Result<void> bind_all(const Args&... args) {
    int index = 0;
    Result<void> result;
    (void)((result = bind(++index, args), result.has_value()) && ...);
    return result;
  }

  // --- running ---
  // Advances to the next row: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done, ignoring any rows.
  Result<void> run();
  // Rewinds to before the first row; bindings stay.
  void reset();

  // --- the current row (0-based columns) ---
  int column_count() const;
  ColumnType column_type(int index) const;
  // The column's name as the statement declares it.
  std::string column_name(int index) const;

  // Reads the column as T: std::string (TEXT only), std::int64_t (INTEGER
  // only), double (INTEGER or REAL), bool (INTEGER, non-zero is true), an
  // identifier (TEXT), or std::optional of one of these (NULL is absent).
  // Any other storage class is a conversion error naming the column.
  template <class T>
  Result<T> get(int index) const;

  // The text of the column without a copy; valid until the next step, reset
  // or read of the same column. TEXT only.
  Result<std::string_view> text_view(int index) const;

  // The statement's SQL text.
  std::string_view sql() const;
  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  struct CacheSlot;
  Statement(sqlite3* db, sqlite3_stmt* stmt, CacheSlot* home) : db_(db), stmt_(stmt), home_(home) {}

  Error engine_error(int code) const;
  Error type_error(int index, std::string_view wanted) const;
  Result<void> check_bind(int code) const;
  Result<void> out_of_range(int index, std::uint64_t value) const;
  Result<std::string> read_text(int index) const;
  Result<std::int64_t> read_int64(int index) const;
  Result<double> read_double(int index) const;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  CacheSlot* home_ = nullptr;

  template <class T>
  struct Reader;
};

template <>
struct Statement::Reader<std::string> {
  static Result<std::string> read(const Statement& s, int i) { return s.read_text(i); }
};
template <>
struct Statement::Reader<std::int64_t> {
  static Result<std::int64_t> read(const Statement& s, int i) { return s.read_int64(i); }
};
template <>
struct Statement::Reader<double> {
  static Result<double> read(const Statement& s, int i) { return s.read_double(i); }
};
template <>
struct Statement::Reader<bool> {
  static Result<bool> read(const Statement& s, int i) {
    auto v = s.read_int64(i);
    if (!v) return std::unexpected(std::move(v.error()));
    return *v != 0;
  }
};
template <class Tag>
struct Statement::Reader<core::Id<Tag>> {
  static Result<core::Id<Tag>> read(const Statement& s, int i) {
    auto v = s.read_text(i);
    if (!v) return std::unexpected(std::move(v.error()));
    return core::Id<Tag>(std::move(*v));
  }
};
template <class T>
struct Statement::Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Statement& s, int i) {
    if (s.column_type(i) == ColumnType::null) return std::optional<T>();
    auto v = Reader<T>::read(s, i);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
Result<T> Statement::get(int index) const {
  return Reader<T>::read(*this, index);
}

class Connection {
 public:
  // Opens `path` read-write, creating it when missing, with URI file names
  // accepted and without the engine's mutex. A plain path (not ":memory:",
  // not a "file:" URI) that does not exist yet is created first with mode
  // 0600, so the database and its log files are readable by the owner only.
  // A path holding a NUL byte, or a file that cannot be opened, is an Error.
  // A lock another connection holds for a moment (a checkpoint, a reader
  // reading the log's header again) is waited for up to `kBusyMs` rather
  // than failing the statement.
  static Result<Connection> open(std::string_view path);
  // Opens an existing database `path` for reading only, with URI file names
  // accepted, without the engine's mutex, and waiting up to `busy_ms` for a
  // lock the engine needs briefly (recovery of the write-ahead log).
  static Result<Connection> open_read_only(std::string_view path, int busy_ms);
  // How long a connection waits for a lock held briefly by another.
  static constexpr int kBusyMs = 5000;

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Finalises the cached statements and closes the handle.
  ~Connection();

  // Runs a batch of statements separated by semicolons.
  Result<void> execute(std::string_view sql);

  // A statement prepared for this call only.
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, prepared on first use. While it
  // is out it belongs to the caller alone: asking for the same text again
  // before it is returned gives a second statement. Use it for fixed texts;
  // texts with values inserted go through prepare().
  Result<Statement> cached(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  // Whether a transaction is open.
  bool in_transaction() const;
  // Prepared statements currently held by the cache (not lent out).
  std::size_t cached_statements() const;

  sqlite3* raw() const { return db_; }

  // Distinct statement texts the cache keeps; further texts are prepared
  // and finalised per use.
  static constexpr std::size_t kCacheCapacity = 256;

 private:
  struct Cache;
  explicit Connection(sqlite3* db);
  Result<sqlite3_stmt*> compile(std::string_view sql, bool persistent);
  Error last_error(int code) const;
  void close();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Cache> cache_;
};

// A deferred transaction. Dropping it without a successful commit() rolls
// it back, so every early return and every failure leaves nothing behind.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction is still open and is rolled back when the
  // guard is dropped.
  Result<void> commit();
  Result<void> rollback();

  Connection& connection() const { return *conn_; }

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
  bool open_ = true;
};

}  // namespace jov::store::sqlite
