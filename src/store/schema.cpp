#include "store/schema.h"

namespace jov::store {

core::CoreError sqlite::storage(const Error& error) { return core::CoreError::storage(error.message); }

std::expected<void, core::CoreError> apply_connection_settings(sqlite::Connection& conn) {
  // journal_mode answers with the mode now in force (a row); the others
  // answer nothing. An in-memory database stays in "memory" mode.
  for (std::string_view pragma :
       {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL"}) {
    auto stmt = conn.prepare(pragma);
    if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
    if (auto done = stmt->run(); !done) return std::unexpected(sqlite::storage(done.error()));
  }
  return {};
}

std::expected<std::int64_t, core::CoreError> read_schema_version(sqlite::Connection& conn) {
  auto stmt = conn.cached("PRAGMA user_version");
  if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(sqlite::storage(row.error()));
  if (!*row) return std::unexpected(core::CoreError::storage("PRAGMA user_version returned no row"));
  return sqlite::or_storage(stmt->get<std::int64_t>(0));
}

std::expected<void, core::CoreError> write_schema_version(sqlite::Connection& conn, std::int64_t version) {
  // A pragma takes no parameters; the value is a number formatted here.
  return sqlite::or_storage(conn.execute(fmt::format("PRAGMA user_version = {}", version)));
}

std::expected<void, core::CoreError> check_schema_version(std::int64_t version) {
  if (version > kSchemaVersion) {
    return std::unexpected(core::CoreError::storage(
        fmt::format("database schema version {} is newer than supported version {}", version, kSchemaVersion)));
  }
  return {};
}

}  // namespace jov::store
