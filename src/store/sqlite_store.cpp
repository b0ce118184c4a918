/*
 * Opens the SQLite store and manages its reader pools. open() makes the writing connection and
 * checks, configures and migrates it through from_connection(). Then, for a plain file path only,
 * it fills the narrow and whole reader pools and starts a Checkpointer attached to the writer.
 * ReaderPool lends read-only connections one at a time under its mutex and condition variable.
 * open_ counts every reader still alive, idle or lent, so take() waits while some are lent and
 * returns empty once all are lost.
 */
#include "store/sqlite_store.h"

#include "store/migrate.h"
#include "store/schema.h"

namespace jov::store {

std::expected<std::unique_ptr<SqliteStore>, core::CoreError> SqliteStore::open(std::string_view path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return std::unexpected(sqlite::storage(conn.error()));
  auto store = from_connection(std::move(*conn));
  // Readers only on a plain file: an in-memory database is private to its
  // connection.
  if (store && !path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    (*store)->readers_.open(path, kReaders);
    (*store)->whole_readers_.open(path, kWholeReaders);
    // The Checkpointer is attached only when start() returns one; otherwise checkpointer_ stays
    // null.
    if (((*store)->checkpointer_ = Checkpointer::start(path))) (*store)->checkpointer_->attach((*store)->conn_);
  }
  return store;
}

// Stops at the first reader that fails to open and keeps those already opened. If the third of
// four fails, size() reports 2.
void SqliteStore::ReaderPool::open(std::string_view path, std::size_t count) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    auto reader = sqlite::Connection::open_read_only(path, sqlite::Connection::kBusyMs);
    if (!reader) {
      base::warn("store reader not opened, reads share the writer: {}", reader.error().message);
      return;
    }
    idle_.push_back(std::move(*reader));
    ++open_;
  }
}

std::optional<sqlite::Connection> SqliteStore::ReaderPool::take() {
  std::unique_lock lock(mutex_);
  // Wakes when an idle reader exists or none is left alive; with open_ at 0 it returns nullopt, so
  // the caller falls back to another pool or the writer.
  freed_.wait(lock, [&] { return open_ == 0 || !idle_.empty(); });
  if (idle_.empty()) return std::nullopt;
  sqlite::Connection conn = std::move(idle_.back());
  idle_.pop_back();
  return conn;
}

void SqliteStore::ReaderPool::give_back(sqlite::Connection conn) {
  {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

// notify_all wakes every waiter to recheck; once open_ reaches 0 each of them gets nullopt instead
// of waiting forever.
void SqliteStore::ReaderPool::lose() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  freed_.notify_all();
}

std::size_t SqliteStore::ReaderPool::size() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t SqliteStore::readers() const { return readers_.size(); }
std::size_t SqliteStore::whole_readers() const { return whole_readers_.size(); }

// The settings are applied before migrate(), so the migrations run on a connection already
// configured.
std::expected<std::unique_ptr<SqliteStore>, core::CoreError> SqliteStore::from_connection(sqlite::Connection conn) {
  // The version is checked before the settings: switching to write-ahead
  // logging rewrites the file header, and a newer program's file must stay
  // exactly as it was.
  auto version = read_schema_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto supported = check_schema_version(*version); !supported) return std::unexpected(std::move(supported.error()));
  if (auto set = apply_connection_settings(conn); !set) return std::unexpected(std::move(set.error()));
  if (auto migrated = migrate(conn); !migrated) return std::unexpected(std::move(migrated.error()));
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(conn)));
}

bool SqliteStore::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

}  // namespace jov::store
