// The bytes left in a pipe that nobody can read any more.
//
//   if (auto left = rt::stranded_bytes(pipe.native_handle())) {
//     // the last `*left` bytes written never reached the reader, and never will
//   }
//
// Asked of the write end while it is still open (once it is closed the
// pipe's content is gone): FIONREAD counts the bytes written and not read,
// and poll() on the write end reports POLLERR once no read end is open, so
// that count can no longer shrink. A reader that ended before taking those
// bytes (a child that was killed with its input unread) never saw them.
//
// Failure: nullopt while some process may still read the pipe, or when
// `write_fd` is no pipe's write end or a call fails. Thread-safe: two
// system calls on the descriptor, which the caller keeps open throughout.
#pragma once

#include <cstddef>
#include <optional>

namespace jov::rt {

std::optional<std::size_t> stranded_bytes(int write_fd);

}  // namespace jov::rt
