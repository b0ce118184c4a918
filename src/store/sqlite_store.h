// The SQLite store: one writing connection behind one lock, a small pool of
// reading connections beside it, and the one implementation of `Store`.
//
// `SqliteStore` owns the connection to the workspace database and
// serialises every use of it: each operation takes the lock once, runs its
// whole body (its transaction included) with the connection, and releases
// it. It keeps no cache of records; every read goes to the database. The
// connection keeps its prepared statements for reuse.
//
// Reads that serve clients (the snapshot, the viewer state, thread scopes,
// attachments, thoughts, providers, folders and the collaboration records)
// run on one of `kReaders` read-only connections instead, inside one read
// transaction each: the log is written ahead (WAL), so they see the last
// committed state as of their start, never wait behind a write and never
// make one wait. A store opened on a file has them; one opened on memory or
// from a given connection (tests) reads on its writer. A reader whose
// operation ends by an exception is closed and not replaced; with none left,
// reads go to the writer. A poisoned store (below) refuses reads as well.
//
// Opening applies the connection settings and brings the schema to version
// 13 before the store exists; a database from a newer version is refused
// before anything is written to it.
//
// Thread-safety: all members may be called from any thread. The lock is an
// ordinary blocking mutex; no operation waits for anything else while
// holding it. A read waits for a free reader (the pool's own lock and
// condition) when all are busy; a reader belongs to one call at a time.
//
// Failure: every operation returns a `CoreError` (Storage with the cause's
// text; for a damaged JSON column the text starts with "{table}.{column}: ")
// instead of throwing. An operation documented as one transaction leaves
// nothing behind when it fails. If an operation ends by an exception while
// holding the lock, the store is marked poisoned for good: that call and
// every later one fail with a Storage error and the connection is not used
// again (a transaction the operation had open is rolled back by its guard
// as the exception leaves it).
//
// Unsigned values are stored as signed 64-bit integers; one above the signed
// range is refused with a Storage error rather than stored with another
// meaning.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "core/error.h"
#include "core/store.h"
#include "store/query.h"
#include "store/sqlite.h"

namespace jov::core {

// The Storage text of every call on a poisoned store.
inline constexpr std::string_view kPoisonedText = "sqlite connection mutex poisoned";

class SqliteStore final : public Store {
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

  // Runs `op(connection)` on a reader, inside one read transaction; on the
  // writer (as with_conn) when the store has no reader. `op` must only read.
  template <class F>
  std::invoke_result_t<F&, sqlite::Connection&> with_reader(F&& op);

  // How many readers the store opens on a database file.
  static constexpr std::size_t kReaders = 4;
  // The readers still open (for tests and diagnostics).
  std::size_t readers() const;

  bool poisoned() const;

  // --- Store: workspace records ---
  StoreResult<void> save_agent(const AgentRecord& agent) override;
  StoreResult<void> save_thread(const ThreadRecord& thread) override;
  StoreResult<void> delete_thread(const ThreadId& id) override;
  StoreResult<void> delete_agent(const AgentId& id, const std::vector<ThreadId>& direct_threads,
                                 const std::vector<ThreadRecord>& teams_without_agent) override;
  StoreResult<void> append_message(const MessageRecord& message) override;
  StoreResult<void> save_turn(const TurnRecord& turn) override;
  StoreResult<void> save_permission(const PermissionRecord& permission) override;
  StoreResult<WorkspaceSnapshot> load_snapshot() override;
  StoreResult<void> save_thought(const ThoughtRecord& thought) override;
  StoreResult<ThoughtTrail> load_thoughts(const TurnId& turn) override;
  StoreResult<std::vector<TurnId>> prune_thoughts(const ThreadId& thread, std::uint32_t keep) override;
  StoreResult<std::optional<ThreadScope>> thread_scope(const ThreadId& thread) override;
  StoreResult<void> save_provider(const ProviderRecord& provider) override;
  StoreResult<void> delete_provider(const ProviderId& id) override;
  StoreResult<std::vector<ProviderRecord>> load_providers() override;
  StoreResult<void> save_attachment(const AttachmentRecord& attachment) override;
  StoreResult<std::optional<AttachmentRecord>> load_attachment(const AttachmentId& id) override;
  StoreResult<std::vector<AttachmentRecord>> load_attachments(const ThreadId& thread) override;
  StoreResult<void> save_folder(const FolderRecord& folder) override;
  StoreResult<void> save_folders(const std::vector<FolderRecord>& folders) override;
  StoreResult<void> delete_folder(const FolderId& id) override;
  StoreResult<std::vector<FolderRecord>> load_folders() override;
  StoreResult<std::uint64_t> reconcile_interrupted_turns() override;

  // --- Store: collaboration and viewer state ---
  StoreResult<void> save_team_batch(const TeamBatchState& batch) override;
  StoreResult<std::vector<TeamBatchState>> load_team_batches() override;
  StoreResult<void> clear_team_batch(const ThreadId& thread) override;
  StoreResult<void> save_delivery_cursor(const ThreadId& thread, const AgentId& agent, std::uint64_t count) override;
  StoreResult<std::vector<DeliveryCursor>> load_delivery_cursors() override;
  StoreResult<void> save_message_attribution(const MessageAttribution& attribution) override;
  StoreResult<std::vector<MessageAttribution>> load_message_attributions() override;
  StoreResult<void> save_delegation(const Delegation& delegation) override;
  StoreResult<std::vector<Delegation>> load_delegations() override;
  StoreResult<void> append_delegation_event(const DelegationEvent& event) override;
  StoreResult<std::vector<DelegationEvent>> load_delegation_events() override;
  StoreResult<void> save_viewer_state(const ViewerThreadState& state) override;
  StoreResult<void> save_viewer_states(const std::vector<ViewerThreadState>& states) override;
  StoreResult<std::vector<ViewerThreadState>> load_viewer_state(const UserId& user) override;
  StoreResult<std::vector<ViewerThreadState>> clear_until_activity_snoozes(const ThreadId& thread) override;

 private:
  explicit SqliteStore(sqlite::Connection conn) : conn_(std::move(conn)) {}

  // Opens up to `count` readers on `path`; a failure is logged and leaves
  // fewer.
  void open_readers(std::string_view path, std::size_t count);
  // A free reader, waiting for one; unset when none is left.
  std::optional<sqlite::Connection> take_reader();
  void return_reader(sqlite::Connection conn);
  void lose_reader();

  mutable std::mutex mutex_;
  sqlite::Connection conn_;
  std::atomic<bool> poisoned_ = false;  // written under the lock, read by readers without it

  // Declared after the writer so that they close first: the last
  // connection to close is the writer, which folds the log into the file.
  mutable std::mutex readers_mutex_;
  std::condition_variable reader_freed_;
  std::vector<sqlite::Connection> idle_readers_;
  std::size_t open_readers_ = 0;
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

template <class F>
std::invoke_result_t<F&, sqlite::Connection&> SqliteStore::with_reader(F&& op) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  if (poisoned_) return R(std::unexpect, CoreError::storage(std::string(kPoisonedText)));
  std::optional<sqlite::Connection> conn = take_reader();
  if (!conn) return with_conn(std::forward<F>(op));
  try {
    R result = sqlite::in_transaction(*conn, [&]() { return op(*conn); });
    return_reader(std::move(*conn));
    return result;
  } catch (const std::exception& e) {
    lose_reader();
    base::warn("store read aborted, its connection closed: {}", e.what());
    return R(std::unexpect, CoreError::storage(fmt::format("store read aborted: {}", e.what())));
  } catch (...) {
    lose_reader();
    base::warn("store read aborted, its connection closed");
    return R(std::unexpect, CoreError::storage("store read aborted"));
  }
}

}  // namespace jov::core
