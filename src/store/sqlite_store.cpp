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
    (*store)->open_readers(path, kReaders);
  }
  return store;
}

void SqliteStore::open_readers(std::string_view path, std::size_t count) {
  constexpr int kBusyMs = 5000;
  std::lock_guard lock(readers_mutex_);
  for (std::size_t i = 0; i < count; ++i) {
    auto reader = sqlite::Connection::open_read_only(path, kBusyMs);
    if (!reader) {
      base::warn("store reader not opened, reads share the writer: {}", reader.error().message);
      return;
    }
    idle_readers_.push_back(std::move(*reader));
    ++open_readers_;
  }
}

std::optional<sqlite::Connection> SqliteStore::take_reader() {
  std::unique_lock lock(readers_mutex_);
  reader_freed_.wait(lock, [&] { return open_readers_ == 0 || !idle_readers_.empty(); });
  if (idle_readers_.empty()) return std::nullopt;
  sqlite::Connection conn = std::move(idle_readers_.back());
  idle_readers_.pop_back();
  return conn;
}

void SqliteStore::return_reader(sqlite::Connection conn) {
  {
    std::lock_guard lock(readers_mutex_);
    idle_readers_.push_back(std::move(conn));
  }
  reader_freed_.notify_one();
}

void SqliteStore::lose_reader() {
  {
    std::lock_guard lock(readers_mutex_);
    --open_readers_;
  }
  reader_freed_.notify_all();
}

std::size_t SqliteStore::readers() const {
  std::lock_guard lock(readers_mutex_);
  return open_readers_;
}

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
