// The store's checkpoints: a commit never folds the log into the database
// file itself (no disk sync of the file on the thread that writes), and the
// log is still folded, with or without a whole read open meanwhile.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "store_testing.h"

namespace jov::store {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// Every connection opened while it lives goes through this file system,
// which is the default one but notes the thread of each disk sync of a
// database file (a checkpoint's; commits in WAL mode with synchronous =
// NORMAL never sync the file).
class FileSyncWatch {
 public:
  FileSyncWatch() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "file_sync_watch";
    vfs_.szOsFile = static_cast<int>(sizeof(Watched)) + base_->szOsFile;
    vfs_.xOpen = &open;
    vfs_.pNext = nullptr;
    methods_ = sqlite3_io_methods{
        3,           &close,      &read,     &write,     &truncate,  &sync,          &file_size, &lock,
        &unlock,     &check_lock, &control,  &sector,    &device,    &shm_map,       &shm_lock,  &shm_barrier,
        &shm_unmap,  &fetch,      &unfetch,
    };
    me_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~FileSyncWatch() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
    me_ = nullptr;
  }

  // The threads of the database file's syncs so far.
  std::vector<std::thread::id> syncs() const {
    std::lock_guard lock(mutex_);
    return syncs_;
  }
  // Waits for a sync of the database file after the first `seen`.
  void wait_past(std::size_t seen) const {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(synced_.wait_for(lock, 60s, [&] { return syncs_.size() > seen; })) << "the log was never folded";
  }

 private:
  struct Watched {
    sqlite3_file file;
    sqlite3_file* inner;
    bool database;
  };
  static sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<Watched*>(f)->inner; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* w = reinterpret_cast<Watched*>(f);
    w->inner = reinterpret_cast<sqlite3_file*>(w + 1);
    w->database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    int rc = me_->base_->xOpen(me_->base_, name, w->inner, flags, out_flags);
    w->file.pMethods = w->inner->pMethods != nullptr ? &me_->methods_ : nullptr;
    return rc;
  }
  static int close(sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return in(f)->pMethods->xRead(in(f), p, n, at); }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    return in(f)->pMethods->xWrite(in(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return in(f)->pMethods->xTruncate(in(f), n); }
  static int sync(sqlite3_file* f, int flags) {
    if (reinterpret_cast<Watched*>(f)->database) {
      std::lock_guard lock(me_->mutex_);
      me_->syncs_.push_back(std::this_thread::get_id());
      me_->synced_.notify_all();
    }
    return in(f)->pMethods->xSync(in(f), flags);
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* n) { return in(f)->pMethods->xFileSize(in(f), n); }
  static int lock(sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); }
  static int unlock(sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); }
  static int check_lock(sqlite3_file* f, int* out) { return in(f)->pMethods->xCheckReservedLock(in(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return in(f)->pMethods->xFileControl(in(f), op, arg); }
  static int sector(sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); }
  static int device(sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); }
  static int shm_map(sqlite3_file* f, int i, int size, int extend, void volatile** p) {
    return in(f)->pMethods->xShmMap(in(f), i, size, extend, p);
  }
  static int shm_lock(sqlite3_file* f, int at, int n, int flags) { return in(f)->pMethods->xShmLock(in(f), at, n, flags); }
  static void shm_barrier(sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); }
  static int shm_unmap(sqlite3_file* f, int drop) { return in(f)->pMethods->xShmUnmap(in(f), drop); }
  static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
    return in(f)->pMethods->xFetch(in(f), at, n, p);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return in(f)->pMethods->xUnfetch(in(f), at, p); }

  static inline FileSyncWatch* me_ = nullptr;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  mutable std::mutex mutex_;
  mutable std::condition_variable synced_;
  std::vector<std::thread::id> syncs_;
};

using Status = std::expected<void, core::CoreError>;

Status run_sql(SqliteStore& store, const std::string& sql) {
  return store.with_conn([&](sqlite::Connection& conn) -> Status {
    if (auto done = conn.execute(sql); !done) return std::unexpected(sqlite::storage(done.error()));
    return {};
  });
}

// A store on a file in `dir`, with a table of blobs to write into.
std::unique_ptr<SqliteStore> open_with_filler(const ScratchDir& dir) {
  auto opened = SqliteStore::open(dir.file("jov.sqlite"));
  if (!opened) {
    ADD_FAILURE() << opened.error().to_string();
    return nullptr;
  }
  if (auto made = run_sql(**opened, "CREATE TABLE filler (b BLOB)"); !made) {
    ADD_FAILURE() << made.error().to_string();
    return nullptr;
  }
  return std::move(*opened);
}

TEST(SqliteStoreCheckpoints, CommitsNeverFoldTheLogOnTheWritingThreadAndTheLogIsStillFolded) {
  struct Case {
    const char* name;
    bool whole_read_open;  // a snapshot reader holds its transaction through the writes
  };
  for (const Case& c : {Case{"no reader", false}, Case{"a whole read open", true}}) {
    SCOPED_TRACE(c.name);
    FileSyncWatch watch;
    ScratchDir dir;
    auto opened = open_with_filler(dir);
    ASSERT_NE(opened, nullptr);
    SqliteStore& store = *opened;

    std::promise<void> reading, release;
    std::future<Status> reader;
    if (c.whole_read_open) {
      reader = std::async(std::launch::async, [&] {
        return store.with_whole_reader([&](sqlite::Connection& conn) -> Status {
          auto stmt = conn.prepare("SELECT count(*) FROM filler");
          if (!stmt) return std::unexpected(sqlite::storage(stmt.error()));
          if (auto row = stmt->step(); !row) return std::unexpected(sqlite::storage(row.error()));
          reading.set_value();
          release.get_future().wait();
          return {};
        });
      });
      reading.get_future().wait();
    }

    // Well past the log size at which a checkpoint is due, in small commits.
    const std::size_t opened_syncs = watch.syncs().size();  // switching the new file to WAL
    std::size_t seen = opened_syncs;
    for (int i = 0; i < 3 * Checkpointer::kLogPages / 16; ++i) {
      ASSERT_TRUE(run_sql(store, "INSERT INTO filler VALUES (zeroblob(65536))"));
    }
    if (c.whole_read_open) {
      // The read kept what was written meanwhile in the log; once it ends,
      // the next commit has it folded.
      release.set_value();
      ASSERT_TRUE(reader.get());
      seen = watch.syncs().size();
      ASSERT_TRUE(run_sql(store, "INSERT INTO filler VALUES (zeroblob(65536))"));
    }
    watch.wait_past(seen);
    const std::vector<std::thread::id> syncs = watch.syncs();
    for (std::size_t i = opened_syncs; i < syncs.size(); ++i) {
      const std::thread::id t = syncs[i];
      EXPECT_NE(t, std::this_thread::get_id()) << "a commit synced the database file: it ran a checkpoint";
    }
  }
}

// A checkpoint takes some of the log's locks for a moment; a transaction the
// writer begins meanwhile must wait for them, not fail. With a checkpoint
// due after every commit, thousands of commits meet many checkpoints.
TEST(SqliteStoreCheckpoints, CommitsNeverFailWhileALogIsBeingFolded) {
  ScratchDir dir;
  const std::string path = dir.file("jov.sqlite");
  auto opened = open_with_filler(dir);
  ASSERT_NE(opened, nullptr);
  SqliteStore& store = *opened;
  // A second checkpointer on the same file, due after every commit, in the
  // store's own place: attached to its writer instead of the store's.
  std::unique_ptr<Checkpointer> eager = Checkpointer::start(path, 1);
  ASSERT_NE(eager, nullptr);
  ASSERT_TRUE(store.with_conn([&](sqlite::Connection& conn) -> Status {
    eager->attach(conn);
    return {};
  }));
  // Readers beginning transactions all along, as the routes' do: a reader
  // that finds the log's header half-written takes the write lock for a
  // moment to read it again.
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      auto conn = sqlite::Connection::open_read_only(path, 5000);
      if (!conn) return;
      while (!done.load()) (void)conn->execute("SELECT count(*) FROM filler");
    });
  }
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < 12000 && failed == 0; ++i) {
    if (auto done = run_sql(store, "INSERT INTO filler VALUES (zeroblob(8192))"); !done) {
      ++failed;
      first_failure = done.error().to_string();
    }
  }
  done = true;
  for (std::thread& t : readers) t.join();
  ASSERT_TRUE(store.with_conn([&](sqlite::Connection&) -> Status {
    eager->detach();
    return {};
  }));
  EXPECT_EQ(failed, 0) << "a commit failed while the log was folded: " << first_failure;
}

}  // namespace
}  // namespace jov::store
