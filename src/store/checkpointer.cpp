/*
 * Implements Checkpointer. start opens and primes a separate connection, and the constructor
 * launches run on it. attach installs on_commit as the writer's WAL hook. The hook sets wanted_
 * under mutex_ and wakes the thread once the log reaches log_pages_. run does one passive
 * checkpoint per wake until the destructor sets stopping_.
 */
#include "store/checkpointer.h"

#include <sqlite3.h>

#include <utility>

#include "base/log.h"

namespace jov::store {

std::unique_ptr<Checkpointer> Checkpointer::start(std::string_view path, int log_pages) {
  auto conn = sqlite::Connection::open(path);
  if (!conn) {
    base::warn("store checkpointer not started, commits fold the log themselves: {}", conn.error().message);
    return nullptr;
  }
  // A connection checkpoints only once it has the log open, which its first
  // read does.
  if (auto read = conn->execute("SELECT count(*) FROM sqlite_schema"); !read) {
    base::warn("store checkpointer not started, commits fold the log themselves: {}", read.error().message);
    return nullptr;
  }
  return std::unique_ptr<Checkpointer>(new Checkpointer(std::move(*conn), log_pages));
}

Checkpointer::Checkpointer(sqlite::Connection conn, int log_pages) : conn_(std::move(conn)), log_pages_(log_pages) {
  // Started in the body, after every member, including thread_ declared last, is initialized.
  thread_ = std::thread([this] { run(); });
}

Checkpointer::~Checkpointer() {
  // Detaches first so no commit calls on_commit into an object being torn down.
  detach();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Checkpointer::attach(sqlite::Connection& writer) {
  writer_ = writer.raw();
  // Replaces the writer's automatic checkpoints, which use the same hook.
  sqlite3_wal_hook(writer_, &Checkpointer::on_commit, this);
}

void Checkpointer::detach() {
  if (writer_ == nullptr) return;
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  writer_ = nullptr;
}

int Checkpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages) {
  auto* me = static_cast<Checkpointer*>(self);
  // Below the threshold nothing happens. Several commits before the thread wakes collapse into one
  // checkpoint, since wanted_ is only a flag.
  if (pages < me->log_pages_) return SQLITE_OK;
  {
    std::lock_guard lock(me->mutex_);
    me->wanted_ = true;
  }
  me->wake_.notify_one();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // The predicate covers spurious wakeups and a notify sent before the thread began waiting.
    wake_.wait(lock, [&] { return wanted_ || stopping_; });
    // Stopping wins over a pending request, so a checkpoint asked for at shutdown is not run.
    if (stopping_) return;
    wanted_ = false;
    // Released during the checkpoint so on_commit never blocks a commit on it.
    lock.unlock();
    int log_pages = 0;
    int copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(conn_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log_pages, &copied);
    // Busy only when another checkpoint is under way (the writer closing).
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) base::warn("store checkpoint failed: {}", sqlite3_errmsg(conn_.raw()));
    lock.lock();
  }
}

}  // namespace jov::store
