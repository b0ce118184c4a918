// The store operations on collaboration and viewer state: team answer
// queues, delivery cursors, message attributions, delegations and their
// event log, and each person's read state of each thread.
#include <string>
#include <utility>

#include "store/query.h"
#include "store/rows.h"
#include "store/sqlite_store.h"

namespace jov::store {

using sqlite::Connection;
using sqlite::done;
using sqlite::execute;
using sqlite::in_transaction;
using sqlite::Row;
using sqlite::statement;
using sqlite::Status;

namespace {

// Every row of a one-column statement over JSON documents, each read back
// as a T; a damaged document fails the whole list, naming `column`.
template <class T>
core::StoreResult<std::vector<T>> load_documents(Connection& conn, std::string_view sql, std::string_view column) {
  // Each load_* reader passes a SELECT whose only column is the stored JSON text; the order of the
  // list comes entirely from that SQL.
  auto stmt = statement(conn, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // `column` only labels errors, for example "team_batches.json"; the document itself is always
  // read from column index 0.
  return sqlite::collect<T>(*stmt, [column](const sqlite::Statement& s) -> core::StoreResult<T> {
    Row row(s);
    // Row defers read errors: the value is taken first and any failure shows up only through
    // row.status(), so the check on the next line must follow the read or a default or partial T
    // could be returned.
    T value = row.json<T>(0, column);
    if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
    return value;
  });
}

}  // namespace

// --- team batches -------------------------------------------------------------

core::StoreResult<void> SqliteStore::save_team_batch(const core::TeamBatchState& batch) {
  // Encoding happens before a connection is taken, so a batch that cannot be encoded never reaches
  // the database.
  auto json = encode(batch);
  if (!json) return std::unexpected(std::move(json.error()));
  return with_conn([&](Connection& conn) {
    // Upsert keyed on thread_id: a thread holds at most one batch, and saving again replaces both
    // its json and updated_at_ms.
    return done(execute(conn,
                        "INSERT INTO team_batches (thread_id, json, updated_at_ms) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(thread_id) DO UPDATE SET json = excluded.json, "
                        "updated_at_ms = excluded.updated_at_ms",
                        batch.thread_id, *json, batch.updated_at_ms));
  });
}

core::StoreResult<std::vector<core::TeamBatchState>> SqliteStore::load_team_batches() {
  return with_reader([](Connection& conn) {
    // thread_id breaks ties on the timestamp, so two batches both updated at 1000 ms always come
    // back in thread id order.
    return load_documents<core::TeamBatchState>(conn, "SELECT json FROM team_batches ORDER BY updated_at_ms, thread_id",
                                                "team_batches.json");
  });
}

core::StoreResult<void> SqliteStore::clear_team_batch(const core::ThreadId& thread) {
  // thread_id is the table's primary key, so at most one row is removed; a thread with no batch
  // matches nothing.
  return with_conn(
      [&](Connection& conn) { return done(execute(conn, "DELETE FROM team_batches WHERE thread_id = ?1", thread)); });
}

// --- delivery cursors ---------------------------------------------------------

core::StoreResult<void> SqliteStore::save_delivery_cursor(const core::ThreadId& thread, const core::AgentId& agent,
                                                          std::uint64_t count) {
  return with_conn([&](Connection& conn) {
    // One cursor per (thread, agent) pair; saving overwrites the stored count rather than adding
    // to it, so saving 5 and then 3 leaves 3.
    return done(execute(conn,
                        "INSERT INTO delivery_cursors (thread_id, agent_id, cursor) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(thread_id, agent_id) DO UPDATE SET cursor = excluded.cursor",
                        thread, agent, count));
  });
}

core::StoreResult<std::vector<core::DeliveryCursor>> SqliteStore::load_delivery_cursors() {
  return with_reader([](Connection& conn) -> core::StoreResult<std::vector<core::DeliveryCursor>> {
    auto stmt =
        statement(conn, "SELECT thread_id, agent_id, cursor FROM delivery_cursors ORDER BY thread_id, agent_id");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return sqlite::collect<core::DeliveryCursor>(
        *stmt, [](const sqlite::Statement& s) -> core::StoreResult<core::DeliveryCursor> {
          Row row(s);
          // The struct field `count` is filled from the `cursor` column; all three reads are
          // checked together on the next line.
          core::DeliveryCursor cursor{
              .thread_id = row.get<core::ThreadId>(0), .agent_id = row.get<core::AgentId>(1), .count = row.count(2)};
          if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
          return cursor;
        });
  });
}

// --- message attributions -----------------------------------------------------

core::StoreResult<void> SqliteStore::save_message_attribution(const core::MessageAttribution& attribution) {
  auto json = encode(attribution);
  if (!json) return std::unexpected(std::move(json.error()));
  return with_conn([&](Connection& conn) {
    // On conflict only json changes: a row saved again under a different thread_id keeps the
    // thread_id it was first stored with.
    return done(execute(conn,
                        "INSERT INTO message_attribution (message_id, thread_id, json) VALUES (?1, ?2, ?3) "
                        "ON CONFLICT(message_id) DO UPDATE SET json = excluded.json",
                        attribution.message_id, attribution.thread_id, *json));
  });
}

core::StoreResult<std::vector<core::MessageAttribution>> SqliteStore::load_message_attributions() {
  return with_reader([](Connection& conn) {
    // Ordered by the message id text, not by message sequence.
    return load_documents<core::MessageAttribution>(conn, "SELECT json FROM message_attribution ORDER BY message_id",
                                                    "message_attribution.json");
  });
}

// --- delegations --------------------------------------------------------------

core::StoreResult<void> SqliteStore::save_delegation(const core::Delegation& delegation) {
  auto json = encode(delegation);
  if (!json) return std::unexpected(std::move(json.error()));
  // The status is encoded on its own because it is stored in a separate column beside the
  // document; either encoding failure returns before any write.
  auto status = encode(delegation.status);
  if (!status) return std::unexpected(std::move(status.error()));
  return with_conn([&](Connection& conn) {
    // On conflict only status, json and updated_at_ms change; root_id, parent_id, depth and
    // created_at_ms keep their first saved values even if the new document differs.
    return done(execute(conn,
                        "INSERT INTO delegations (id, root_id, parent_id, depth, status, json, created_at_ms, "
                        "updated_at_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
                        "status = excluded.status, json = excluded.json, updated_at_ms = excluded.updated_at_ms",
                        delegation.id, delegation.root_id, delegation.parent_id, delegation.depth, *status, *json,
                        delegation.created_at_ms, delegation.updated_at_ms));
  });
}

core::StoreResult<std::vector<core::Delegation>> SqliteStore::load_delegations() {
  return with_reader([](Connection& conn) {
    // rowid breaks ties of created_at_ms in insertion order; an upsert updates the existing row in
    // place, so a resaved delegation keeps its place.
    return load_documents<core::Delegation>(conn, "SELECT json FROM delegations ORDER BY created_at_ms, rowid",
                                            "delegations.json");
  });
}

core::StoreResult<void> SqliteStore::append_delegation_event(const core::DelegationEvent& event) {
  return with_conn([&](Connection& conn) {
    // seq is the table's primary key, so with OR IGNORE appending an event whose seq is already
    // stored leaves the first row untouched and is not reported as an error.
    return done(execute(conn,
                        "INSERT OR IGNORE INTO delegation_events (seq, delegation_id, kind, at_ms, detail) "
                        "VALUES (?1, ?2, ?3, ?4, ?5)",
                        event.seq, event.delegation_id, event.kind, event.at_ms, event.detail));
  });
}

core::StoreResult<std::vector<core::DelegationEvent>> SqliteStore::load_delegation_events() {
  return with_reader([](Connection& conn) -> core::StoreResult<std::vector<core::DelegationEvent>> {
    auto stmt = statement(conn, "SELECT seq, delegation_id, kind, at_ms, detail FROM delegation_events ORDER BY seq");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return sqlite::collect<core::DelegationEvent>(
        *stmt, [](const sqlite::Statement& s) -> core::StoreResult<core::DelegationEvent> {
          Row row(s);
          // Designated initializers must follow the struct's declaration order, which is why the
          // fields are listed out of column order and seq, column 0, is read near the end.
          core::DelegationEvent event{
              .delegation_id = row.get<core::DelegationId>(1),
              .kind = row.get<std::string>(2),
              .detail = row.get<std::optional<std::string>>(4),
              .seq = row.count(0),
              .at_ms = row.bits(3),
          };
          if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
          return event;
        });
  });
}

// --- viewer states ------------------------------------------------------------

core::StoreResult<void> SqliteStore::save_viewer_state(const core::ViewerThreadState& state) {
  // The same per-state helper is what save_viewer_states applies to each element.
  return with_conn([&](Connection& conn) { return sqlite::save_viewer_state_conn(conn, state); });
}

core::StoreResult<void> SqliteStore::save_viewer_states(const std::vector<core::ViewerThreadState>& states) {
  // The whole list is written through one with_conn call instead of one call per state.
  return with_conn([&](Connection& conn) { return sqlite::save_each(conn, states, sqlite::save_viewer_state_conn); });
}

core::StoreResult<std::vector<core::ViewerThreadState>> SqliteStore::load_viewer_state(const core::UserId& user) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::vector<core::ViewerThreadState>> {
    // The five columns and their order must match what viewer_state_from_row reads; the same list
    // appears in load_viewer_thread_state and clear_until_activity_snoozes. A user with no rows
    // gets an empty vector.
    auto stmt = statement(conn,
                          "SELECT user_id, thread_id, last_read_message_id, marked_unread, snoozed_until "
                          "FROM thread_viewer_state WHERE user_id = ?1 ORDER BY thread_id",
                          user);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return sqlite::collect<core::ViewerThreadState>(*stmt, sqlite::viewer_state_from_row);
  });
}

core::StoreResult<std::optional<core::ViewerThreadState>> SqliteStore::load_viewer_thread_state(
    const core::UserId& user, const core::ThreadId& thread) {
  return with_reader([&](Connection& conn) -> core::StoreResult<std::optional<core::ViewerThreadState>> {
    auto stmt = statement(conn,
                          "SELECT user_id, thread_id, last_read_message_id, marked_unread, snoozed_until "
                          "FROM thread_viewer_state WHERE user_id = ?1 AND thread_id = ?2",
                          user, thread);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // next_row has three outcomes: a step error, no row (nullopt below) or a row that is then
    // parsed from the same statement.
    auto found = sqlite::next_row(*stmt);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    // (user_id, thread_id) is the table's primary key, so only this first row can exist and no
    // further step is taken.
    auto state = sqlite::viewer_state_from_row(*stmt);
    if (!state) return std::unexpected(std::move(state.error()));
    return std::optional<core::ViewerThreadState>(std::move(*state));
  });
}

core::StoreResult<std::optional<core::MessageId>> SqliteStore::latest_message_id(const core::ThreadId& thread) {
  return with_conn([&](Connection& conn) -> core::StoreResult<std::optional<core::MessageId>> {
    // The snapshot orders messages by seq; the thread's index ends with it.
    auto stmt = statement(conn, "SELECT id FROM messages WHERE thread_id = ?1 ORDER BY seq DESC LIMIT 1", thread);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto found = sqlite::next_row(*stmt);
    if (!found) return std::unexpected(std::move(found.error()));
    // A thread with no messages yields nullopt rather than an error.
    if (!*found) return std::nullopt;
    sqlite::Row row(*stmt);
    core::MessageId id = row.get<core::MessageId>(0);
    if (auto ok = row.status(); !ok) return std::unexpected(std::move(ok.error()));
    return id;
  });
}

core::StoreResult<std::vector<core::ViewerThreadState>> SqliteStore::clear_until_activity_snoozes(
    const core::ThreadId& thread) {
  return with_conn([&](Connection& conn) {
    // The select and the update share one transaction, so the returned list holds exactly the rows
    // the update clears.
    return in_transaction(conn, [&]() -> core::StoreResult<std::vector<core::ViewerThreadState>> {
      auto stmt = statement(conn,
                            "SELECT user_id, thread_id, last_read_message_id, marked_unread, snoozed_until "
                            "FROM thread_viewer_state WHERE thread_id = ?1 AND snoozed_until = 0 ORDER BY user_id",
                            thread);
      // Only rows whose snoozed_until is exactly 0 are touched; NULL and real times are left
      // alone.
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      auto states = sqlite::collect<core::ViewerThreadState>(*stmt, sqlite::viewer_state_from_row);
      if (!states) return states;
      // With no matching rows the empty list is returned and no UPDATE runs.
      if (states->empty()) return states;
      // The returned copies are reset to match the NULL the UPDATE writes, so callers see the
      // states as they stand after this call.
      for (core::ViewerThreadState& state : *states) state.snoozed_until.reset();
      auto cleared = execute(conn,
                             "UPDATE thread_viewer_state SET snoozed_until = NULL "
                             "WHERE thread_id = ?1 AND snoozed_until = 0",
                             thread);
      if (!cleared) return std::unexpected(std::move(cleared.error()));
      return states;
    });
  });
}

}  // namespace jov::store
