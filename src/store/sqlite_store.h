// The SQLite store: one database connection behind one lock.
//
// `SqliteStore` owns the connection to the workspace database and
// serialises every use of it: each operation takes the lock once, runs its
// whole body (its transaction included) with the connection, and releases
// it. It keeps no cache of records; every read goes to the database.
//
// Opening applies the connection settings and brings the schema to version
// 13 before the store exists; a database from a newer version is refused
// before anything is written to it.
//
// Thread-safety: all members may be called from any thread. The lock is an
// ordinary blocking mutex; no operation waits for anything else while
// holding it.
//
// Failure: every operation returns a `CoreError` (Storage with the cause's
// text) instead of throwing. If an operation ends by an exception while
// holding the lock, the store is marked poisoned for good: that call and
// every later one fail with a Storage error and the connection is not used
// again (a transaction the operation had open is rolled back by its guard
// as the exception leaves it).
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "core/error.h"
#include "store/sqlite.h"

namespace jov::core {

// The Storage text of every call on a poisoned store.
inline constexpr std::string_view kPoisonedText = "sqlite connection mutex poisoned";

class SqliteStore {
 public:
  // Opens (creating when missing, readable by its owner only) the database
  // file at `path` and hands the connection to from_connection().
  static std::expected<std::unique_ptr<SqliteStore>, CoreError> open(std::string_view path);

  // Refuses a schema newer than this build's, applies the connection
  // settings, runs the migration ladder and takes the connection. On
  // failure the connection is closed.
  static std::expected<std::unique_ptr<SqliteStore>, CoreError> from_connection(sqlite::Connection conn);

  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Runs `op(connection)` under the lock and returns its result, which must
  // be a std::expected<T, CoreError>. On a poisoned store it returns the
  // poisoned Storage error without running `op`. Never nest calls.
  template <class F>
  std::invoke_result_t<F&, sqlite::Connection&> with_conn(F&& op);

  bool poisoned() const;

 private:
  explicit SqliteStore(sqlite::Connection conn) : conn_(std::move(conn)) {}

  mutable std::mutex mutex_;
  sqlite::Connection conn_;
  bool poisoned_ = false;
};

template <class F>
std::invoke_result_t<F&, sqlite::Connection&> SqliteStore::with_conn(F&& op) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  static_assert(std::is_same_v<typename R::error_type, CoreError>,
                "store operations return std::expected<T, CoreError>");
  std::lock_guard lock(mutex_);
  if (poisoned_) return R(std::unexpect, CoreError::storage(std::string(kPoisonedText)));
  try {
    return op(conn_);
  } catch (const std::exception& e) {
    poisoned_ = true;
    base::warn("store operation aborted, store closed for further use: {}", e.what());
    return R(std::unexpect, CoreError::storage(fmt::format("{} (operation aborted: {})", kPoisonedText, e.what())));
  } catch (...) {
    poisoned_ = true;
    base::warn("store operation aborted, store closed for further use");
    return R(std::unexpect, CoreError::storage(std::string(kPoisonedText)));
  }
}

}  // namespace jov::core
