// The exclusive lock that keeps one daemon per data directory.
//
// `DataDirLock` owns an open descriptor of `<data>/.lock` holding an
// exclusive advisory lock (flock). The file is created when missing (mode
// 0666 before the umask), never written and never removed; the descriptor is
// closed on exec, so agent programs the daemon starts never hold the lock.
// Destroying the object unlocks and closes. Move-only; one owner.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace jov::server::daemon {

class DataDirLock {
 public:
  // Fails with the OS text when the file cannot be opened, or with "data dir
  // {} is already in use by another jovd ({}); stop it or choose a different
  // --data-dir" (the directory, the OS text) when the lock is taken.
  static base::Result<DataDirLock> acquire(const std::filesystem::path& data_dir);

  DataDirLock(DataDirLock&& other) noexcept;
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  void release();
  int fd_ = -1;
};

}  // namespace jov::server::daemon
