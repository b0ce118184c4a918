// The SQLite store: one writing connection behind one lock, a small pool of
// reading connections beside it, and the one implementation of `Store`.
//
// `SqliteStore` owns the connection to the workspace database and
// serialises every use of it: each operation takes the lock once, runs its
// whole body (its transaction included) with the connection, and releases
// it. It keeps no cache of records; every read goes to the database. The
// connection keeps its prepared statements for reuse.
//
// Reads that serve clients (the viewer state, thread scopes, single
// records, attachments, thoughts, providers, folders and the collaboration
// records) run on one of `kReaders` read-only connections instead, inside
// one read transaction each: the log is written ahead (WAL), so they see the
// last committed state as of their start, never wait behind a write and
// never make one wait. The reads of the whole history (the snapshot, every
// message, every turn) take most of a second or more on a grown workspace;
// they have `kWholeReaders` connections of their own and wait for one of
// those, so however many clients read snapshots, the narrow reads of the
// routes and the coordinator always find their readers free, and no more
// than `kWholeReaders` whole reads load the machine at once. A store opened
// on a file has both; one opened on memory or from a given connection
// (tests) reads on its writer. A reader whose operation ends by an exception
// is closed and not replaced; with no whole reader left, whole reads take
// the narrow readers, and with none of those either, the writer. A poisoned
// store (below) refuses reads as well.
//
// Commits do not fold the log back into the file: on a file, a
// `Checkpointer` does that on a thread and a connection of its own, so no
// write (and no command behind it) waits for a checkpoint's disk syncs,
// however long whole reads keep the log pinned. A checkpoint holds some of
// the log's locks for a moment; a write that begins meanwhile waits for them
// (every connection has a busy timeout) instead of failing.
//
// Opening applies the connection settings and brings the schema to version
// 13 before the store exists; a database from a newer version is refused
// before anything is written to it.
//
// Thread-safety: all members may be called from any thread. The lock is an
// ordinary blocking mutex; no operation waits for anything else while
// holding it. A read waits for a free reader of its pool (the pool's own
// lock and condition) when all are busy; a reader belongs to one call at a
// time.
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
#include "core/snapshot_stream.h"
#include "core/store.h"
#include "store/checkpointer.h"
#include "store/query.h"
#include "store/sqlite.h"

namespace jov::store {

// The Storage text of every call on a poisoned store.
inline constexpr std::string_view kPoisonedText = "sqlite connection mutex poisoned";

class SqliteStore final : public core::Store, public core::SnapshotSource {
 public:
  // Opens (creating when missing, readable by its owner only) the database
  // file at `path` and hands the connection to from_connection().
  static std::expected<std::unique_ptr<SqliteStore>, core::CoreError> open(std::string_view path);

  // Refuses a schema newer than this build's, applies the connection
  // settings, runs the migration ladder and takes the connection. On
  // failure the connection is closed.
  static std::expected<std::unique_ptr<SqliteStore>, core::CoreError> from_connection(sqlite::Connection conn);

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
  // The same on a reader for the reads of the whole history; `op` must only
  // read.
  template <class F>
  std::invoke_result_t<F&, sqlite::Connection&> with_whole_reader(F&& op);

  // How many readers the store opens on a database file, for narrow reads
  // and for whole ones.
  static constexpr std::size_t kReaders = 4;
  static constexpr std::size_t kWholeReaders = 2;
  // The readers still open (for tests and diagnostics).
  std::size_t readers() const;
  std::size_t whole_readers() const;

  bool poisoned() const;

  // --- Store: workspace records ---
  core::StoreResult<void> save_agent(const core::AgentRecord& agent) override;
  core::StoreResult<void> save_thread(const core::ThreadRecord& thread) override;
  core::StoreResult<void> delete_thread(const core::ThreadId& id) override;
  core::StoreResult<void> delete_agent(const core::AgentId& id, const std::vector<core::ThreadId>& direct_threads,
                                       const std::vector<core::ThreadRecord>& teams_without_agent) override;
  core::StoreResult<void> append_message(const core::MessageRecord& message) override;
  core::StoreResult<void> save_turn(const core::TurnRecord& turn) override;
  core::StoreResult<void> save_permission(const core::PermissionRecord& permission) override;
  core::StoreResult<core::WorkspaceSnapshot> load_snapshot() override;
  core::StoreResult<void> save_thought(const core::ThoughtRecord& thought) override;
  core::StoreResult<core::ThoughtTrail> load_thoughts(const core::TurnId& turn) override;
  core::StoreResult<std::vector<core::TurnId>> prune_thoughts(const core::ThreadId& thread,
                                                              std::uint32_t keep) override;
  core::StoreResult<std::optional<core::ThreadScope>> thread_scope(const core::ThreadId& thread) override;
  core::StoreResult<void> save_provider(const core::ProviderRecord& provider) override;
  core::StoreResult<void> save_providers(const std::vector<core::ProviderRecord>& providers) override;
  core::StoreResult<void> delete_provider(const core::ProviderId& id) override;
  core::StoreResult<std::vector<core::ProviderRecord>> load_providers() override;
  core::StoreResult<void> save_attachment(const core::AttachmentRecord& attachment) override;
  core::StoreResult<std::optional<core::AttachmentRecord>> load_attachment(const core::AttachmentId& id) override;
  core::StoreResult<std::vector<core::AttachmentRecord>> load_attachments(const core::ThreadId& thread) override;
  core::StoreResult<void> save_folder(const core::FolderRecord& folder) override;
  core::StoreResult<void> save_folders(const std::vector<core::FolderRecord>& folders) override;
  core::StoreResult<void> delete_folder(const core::FolderId& id) override;
  core::StoreResult<std::vector<core::FolderRecord>> load_folders() override;
  core::StoreResult<std::uint64_t> reconcile_interrupted_turns() override;

  // --- SnapshotSource: the snapshot written from its rows, on a whole reader ---
  core::StoreResult<void> write_snapshot(json::Writer& w) override;

  // --- Store: collaboration and viewer state ---
  core::StoreResult<void> save_team_batch(const core::TeamBatchState& batch) override;
  core::StoreResult<std::vector<core::TeamBatchState>> load_team_batches() override;
  core::StoreResult<void> clear_team_batch(const core::ThreadId& thread) override;
  core::StoreResult<void> save_delivery_cursor(const core::ThreadId& thread, const core::AgentId& agent,
                                               std::uint64_t count) override;
  core::StoreResult<std::vector<core::DeliveryCursor>> load_delivery_cursors() override;
  core::StoreResult<void> save_message_attribution(const core::MessageAttribution& attribution) override;
  core::StoreResult<std::vector<core::MessageAttribution>> load_message_attributions() override;
  core::StoreResult<void> save_delegation(const core::Delegation& delegation) override;
  core::StoreResult<std::vector<core::Delegation>> load_delegations() override;
  core::StoreResult<void> append_delegation_event(const core::DelegationEvent& event) override;
  core::StoreResult<std::vector<core::DelegationEvent>> load_delegation_events() override;
  core::StoreResult<void> save_viewer_state(const core::ViewerThreadState& state) override;
  core::StoreResult<void> save_viewer_states(const std::vector<core::ViewerThreadState>& states) override;
  core::StoreResult<std::vector<core::ViewerThreadState>> load_viewer_state(const core::UserId& user) override;
  core::StoreResult<std::optional<core::ViewerThreadState>> load_viewer_thread_state(
      const core::UserId& user, const core::ThreadId& thread) override;
  core::StoreResult<std::optional<core::MessageId>> latest_message_id(const core::ThreadId& thread) override;
  core::StoreResult<std::vector<core::ViewerThreadState>> clear_until_activity_snoozes(
      const core::ThreadId& thread) override;

  // --- Store: single records and short lists ---
  core::StoreResult<std::optional<core::AgentRecord>> load_agent(const core::AgentId& id) override;
  core::StoreResult<std::vector<core::AgentRecord>> load_agents() override;
  core::StoreResult<std::optional<core::ThreadRecord>> load_thread(const core::ThreadId& id) override;
  core::StoreResult<std::vector<core::ThreadRecord>> load_threads() override;
  core::StoreResult<std::optional<core::MessageRecord>> load_message(const core::MessageId& id) override;
  core::StoreResult<std::vector<core::TurnRecord>> load_active_turns() override;
  core::StoreResult<std::optional<core::Delegation>> load_delegation(const core::DelegationId& id) override;
  core::StoreResult<std::vector<core::ThreadRecord>> load_team_threads() override;
  core::StoreResult<std::vector<core::ThreadRecord>> load_direct_threads(const core::AgentId& agent) override;
  core::StoreResult<std::vector<core::ThreadId>> load_folder_thread_ids(const core::FolderId& folder) override;

  // --- Store: message and turn history ---
  core::StoreResult<std::vector<core::MessageRecord>> load_messages() override;
  core::StoreResult<std::vector<core::MessageRecord>> load_thread_messages(const core::ThreadId& thread,
                                                                           std::uint64_t skip) override;
  core::StoreResult<std::vector<core::TurnRecord>> load_turns() override;

 private:
  explicit SqliteStore(sqlite::Connection conn) : conn_(std::move(conn)) {}

  // Read-only connections handed to one call at a time.
  class ReaderPool {
   public:
    // Opens up to `count` readers on `path`; a failure is logged and
    // leaves fewer.
    void open(std::string_view path, std::size_t count);
    // A free reader, waiting for one; unset when none is left.
    std::optional<sqlite::Connection> take();
    void give_back(sqlite::Connection conn);
    // Forgets a reader that was taken and closed.
    void lose();
    std::size_t size() const;

   private:
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<sqlite::Connection> idle_;
    std::size_t open_ = 0;
  };

  // Runs `op` on a reader of `pool` in one read transaction; unset (and
  // `op` not run) when the pool has no reader left.
  template <class F>
  std::optional<std::invoke_result_t<F&, sqlite::Connection&>> read_on(ReaderPool& pool, F& op);

  mutable std::mutex mutex_;
  sqlite::Connection conn_;
  std::atomic<bool> poisoned_ = false;  // written under the lock, read by readers without it

  // Declared after the writer so that they close first: the last
  // connection to close is the writer, which folds the log into the file.
  ReaderPool readers_;
  ReaderPool whole_readers_;
  // Folds the log into the file for the writer's commits. Declared last, so
  // that it stops and unhooks the writer before any connection closes;
  // unset where the store has no readers.
  std::unique_ptr<Checkpointer> checkpointer_;
};

template <class F>
std::invoke_result_t<F&, sqlite::Connection&> SqliteStore::with_conn(F&& op) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  static_assert(std::is_same_v<typename R::error_type, core::CoreError>,
                "store operations return std::expected<T, CoreError>");
  std::lock_guard lock(mutex_);
  if (poisoned_) return R(std::unexpect, core::CoreError::storage(std::string(kPoisonedText)));
  try {
    return op(conn_);
  } catch (const std::exception& e) {
    poisoned_ = true;
    base::warn("store operation aborted, store closed for further use: {}", e.what());
    return R(std::unexpect,
             core::CoreError::storage(fmt::format("{} (operation aborted: {})", kPoisonedText, e.what())));
  } catch (...) {
    poisoned_ = true;
    base::warn("store operation aborted, store closed for further use");
    return R(std::unexpect, core::CoreError::storage(std::string(kPoisonedText)));
  }
}

template <class F>
std::optional<std::invoke_result_t<F&, sqlite::Connection&>> SqliteStore::read_on(ReaderPool& pool, F& op) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  std::optional<sqlite::Connection> conn = pool.take();
  if (!conn) return std::nullopt;
  try {
    R result = sqlite::in_transaction(*conn, [&]() { return op(*conn); });
    pool.give_back(std::move(*conn));
    return result;
  } catch (const std::exception& e) {
    pool.lose();
    base::warn("store read aborted, its connection closed: {}", e.what());
    return R(std::unexpect, core::CoreError::storage(fmt::format("store read aborted: {}", e.what())));
  } catch (...) {
    pool.lose();
    base::warn("store read aborted, its connection closed");
    return R(std::unexpect, core::CoreError::storage("store read aborted"));
  }
}

template <class F>
std::invoke_result_t<F&, sqlite::Connection&> SqliteStore::with_reader(F&& op) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  if (poisoned_) return R(std::unexpect, core::CoreError::storage(std::string(kPoisonedText)));
  if (auto result = read_on(readers_, op)) return std::move(*result);
  return with_conn(op);
}

template <class F>
std::invoke_result_t<F&, sqlite::Connection&> SqliteStore::with_whole_reader(F&& op) {
  using R = std::invoke_result_t<F&, sqlite::Connection&>;
  if (poisoned_) return R(std::unexpect, core::CoreError::storage(std::string(kPoisonedText)));
  if (auto result = read_on(whole_readers_, op)) return std::move(*result);
  return with_reader(op);
}

}  // namespace jov::store
