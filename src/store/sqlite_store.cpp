#include "store/sqlite_store.h"

#include "store/migrate.h"
#include "store/schema.h"

namespace jov::store {

std::expected<std::unique_ptr<SqliteStore>, core::CoreError> SqliteStore::open(std::string_view path) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) return std::unexpected(sqlite::storage(conn.error()));
  return from_connection(std::move(*conn));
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
