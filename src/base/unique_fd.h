// An owned POSIX file descriptor, closed when dropped.
//
// Move-only; a moved-from or default value holds no descriptor (-1). Not
// thread-safe: one owner at a time.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace jov::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of `fd` (a negative value holds nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives up ownership: the descriptor, which the caller now closes.
  int release() { return std::exchange(fd_, -1); }

  // Closes the descriptor now, for a caller that must know it closed
  // cleanly (a written file): the errno of a failed close, or 0. Holds
  // nothing afterwards either way.
  int close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

  // Closes the descriptor now, if any.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace jov::base
