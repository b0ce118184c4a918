// The store's checkpoints: the write-ahead log folded back into the database
// file on a thread of its own, never inside a commit.
//
// Left to itself, SQLite folds the log (a checkpoint: the committed pages
// copied into the file, with a disk sync of the log and one of the file)
// inside the commit that takes the log past 1,000 pages, on the writing
// connection: for the store that is under its lock, on the thread of the
// command that wrote, and every write behind it waits for the syncs. While
// readers keep part of the log pinned (a whole read lasts most of a second
// on a grown workspace) the log stays past that size, so every commit tries
// again, and every one that finds pages a reader has let go of syncs twice.
//
// `Checkpointer` takes that job off the writer. `attach` replaces the
// writer's own checkpoints with a hook that only tells this object the log's
// size after each commit; past `kLogPages` its thread runs a passive
// checkpoint on a connection of its own. A passive checkpoint takes neither
// the write lock nor waits for a reader: it copies what no reader still
// needs and leaves the rest for a later one, so commits and reads go on
// meanwhile. The log itself is restarted by the writer's next transaction
// once everything in it has been copied and no reader uses it (SQLite's
// own rule), which keeps its size near `kLogPages` between bursts.
//
// Thread-safety: `attach` and `detach` are called with the writer in the
// caller's hands alone (the store does both before and after the writer is
// shared); the hook runs on whichever thread commits and only takes this
// object's lock for a flag. The checkpoint runs on the object's thread only.
//
// A checkpoint holds some of the log's locks for a moment (while it copies
// and syncs); a transaction the writer begins meanwhile is refused as busy.
// The writer therefore waits for them (`SqliteStore` gives it a busy
// timeout); without that, a commit could fail now and then for no fault of
// its own.
//
// Failure: a checkpoint that fails is logged and tried again on the next
// commit past the size; the log then only grows, nothing is lost. If the
// connection cannot be opened, `start` answers unset and the writer keeps
// SQLite's own checkpoints.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "store/sqlite.h"

namespace jov::store {

class Checkpointer {
 public:
  // The log's size, in pages, past which a commit asks for a checkpoint
  // (SQLite's default for its own).
  static constexpr int kLogPages = 1000;

  // Opens a connection on the database file at `path` and starts the
  // thread; unset (with a warning) when the connection cannot be opened.
  // `log_pages` is the size that asks for a checkpoint (tests make it small).
  static std::unique_ptr<Checkpointer> start(std::string_view path, int log_pages = kLogPages);

  // Stops the thread after the checkpoint under way and closes the
  // connection; detaches from a writer still attached.
  ~Checkpointer();

  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // From now on `writer`'s commits no longer checkpoint; they hand the log's
  // size to this object. `writer` must outlive the attachment (detach, or
  // this object's end, undoes it).
  void attach(sqlite::Connection& writer);
  void detach();

 private:
  Checkpointer(sqlite::Connection conn, int log_pages);
  static int on_commit(void* self, struct sqlite3* db, const char* name, int pages);
  void run();

  sqlite::Connection conn_;  // the thread's alone
  const int log_pages_;
  struct sqlite3* writer_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stopping_ = false;

  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace jov::store
