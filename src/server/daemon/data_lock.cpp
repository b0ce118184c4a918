/*
 * Holds an exclusive, non-blocking flock on <data>/.lock for as long as the object lives.
 * `acquire` opens or creates the file and retries the lock while it is interrupted; on any other
 * failure it closes the descriptor before reporting. A move hands the descriptor over and leaves
 * -1 behind, which `release` treats as nothing to do.
 */
#include "server/daemon/data_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "server/files/file_io.h"

namespace jov::server::daemon {

base::Result<DataDirLock> DataDirLock::acquire(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(base::ContextError(files::os_error(errno)));
  int rc = 0;
  do {
    // LOCK_NB makes a second daemon fail at once instead of waiting for the first to exit.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(base::ContextError(
        fmt::format("data dir {} is already in use by another jovd ({}); stop it or choose a different --data-dir",
                    data_dir.string(), files::os_error(err))));
  }
  return DataDirLock(fd);
}

DataDirLock::DataDirLock(DataDirLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataDirLock& DataDirLock::operator=(DataDirLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataDirLock::~DataDirLock() { release(); }

void DataDirLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace jov::server::daemon
