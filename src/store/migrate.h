// The migration ladder: from any schema version 0..13 to version 13.
//
// Version N means steps 1 to N have been applied. Steps 1 and 2 create the
// base tables and record no version; each of steps 3 to 13 runs in its own
// deferred transaction that also sets `user_version` to the step's number,
// so a failed step leaves nothing of its own behind and the next opening
// starts again at that step. Every statement is safe to run again on a
// database that already has its effect. Earlier versions named threads
// "conversations" (column conversation_id), team members "participants",
// team answer queues "room_batches", the team thread kind "room", the thread
// link scheme "vesk://thread/" and the attachment prefix ".vesk/"; the
// ladder renames and rewrites all of them.
//
// All functions work on a connection the caller holds exclusively and
// return a Storage error carrying the engine's or the JSON parser's text
// ("{table}.json: {why}" for a stored document that cannot be read).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/error.h"
#include "json/value.h"
#include "store/sqlite.h"

namespace jov::store {

// Reads the version, refuses one newer than kSchemaVersion before anything
// runs, applies every step above it, then add_read_indexes().
std::expected<void, core::CoreError> migrate(sqlite::Connection& conn);

// Creates, in one transaction, those of the read indexes that the file
// lacks: threads_by_kind ON threads (kind, created_at_ms) and
// threads_by_direct_agent ON threads (direct_agent, created_at_ms). They
// belong to no step and change no version: a file written at version 13
// without them gets them here, and a build of version 13 that does not know
// them opens a file that has them as it is (the engine keeps every index up
// to date). Finding them present takes only pragmas. Needs the threads
// table (the ladder's end).
std::expected<void, core::CoreError> add_read_indexes(sqlite::Connection& conn);

// Applies steps from_version + 1 to to_version (at most kSchemaVersion),
// whatever the stored version says. migrate() is this from the stored
// version to kSchemaVersion; a database at an older version is exactly what
// the ladder's first to_version steps build.
std::expected<void, core::CoreError> run_migration_steps(sqlite::Connection& conn, std::int64_t from_version,
                                                         std::int64_t to_version);

// Whether a table of that name exists.
std::expected<bool, core::CoreError> table_exists(sqlite::Connection& conn, std::string_view table);
// Whether `table` has a column named exactly `column` (case matters). A
// missing table has no columns.
std::expected<bool, core::CoreError> column_exists(sqlite::Connection& conn, std::string_view table,
                                                   std::string_view column);

// The ladder's building blocks. Table, column and index names are the
// ladder's own constants, never outside input: they are written into the
// statement text.
std::expected<void, core::CoreError> add_column_if_missing(sqlite::Connection& conn, std::string_view table,
                                                           std::string_view column, std::string_view declared_type);
// Renames only when `from` exists and `to` does not; otherwise both stay.
std::expected<void, core::CoreError> rename_table_if_exists(sqlite::Connection& conn, std::string_view from,
                                                            std::string_view to);
// Renames only when the table exists, has `from` and has no `to`.
std::expected<void, core::CoreError> rename_column_if_exists(sqlite::Connection& conn, std::string_view table,
                                                             std::string_view from, std::string_view to);
// Replaces every "vesk://thread/" in the column by "jov://thread/", when the
// table and the column exist.
std::expected<void, core::CoreError> replace_text_in_columns(sqlite::Connection& conn, std::string_view table,
                                                             std::string_view column);
// Rewrites the legacy keys and kinds inside the `json` column of every row
// of `table` (rows found by `key_column`), writing back only changed rows.
std::expected<void, core::CoreError> normalize_legacy_json_column(sqlite::Connection& conn, std::string_view table,
                                                                  std::string_view key_column);

// Rewrites one document in place, at every depth: a "conversation_id" key
// is removed (the object's last member takes its place) and its value set
// under "thread_id" (in that key's place when present, else added last); a
// "kind" holding "room" becomes "team". Returns whether anything changed.
// Repeated keys in an object are first collapsed to one member in the first
// one's place with the last one's value, which alone is no change.
bool normalize_legacy_json(json::Value& value);

}  // namespace jov::store
