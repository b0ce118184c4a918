#include "rt/pipe_unread.h"

#include <poll.h>
#include <sys/ioctl.h>

namespace jov::rt {

std::optional<std::size_t> stranded_bytes(int write_fd) {
  pollfd p{write_fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLERR) == 0 || (p.revents & POLLNVAL) != 0) return std::nullopt;
  // No reader is left: what FIONREAD counts now stays unread.
  int unread = 0;
  if (::ioctl(write_fd, FIONREAD, &unread) != 0 || unread < 0) return std::nullopt;
  return static_cast<std::size_t>(unread);
}

}  // namespace jov::rt
