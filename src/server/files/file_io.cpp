/*
 * POSIX file helpers that report errors as errno values or as the system's error text. They cover
 * a plain whole-file read and a bounded read that accepts only a regular file of at most a given
 * size, refusing links and FIFOs without waiting. They also cover a create-or-truncate write that
 * refuses non-regular targets. Replacement goes through a freshly created "{target}.tmp" renamed
 * over the target, with optional fsync of the file and its directory. create_private_dirs makes
 * missing directories with mode 0700. Every descriptor is held in a base::UniqueFd.
 */
#include "server/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.h"

namespace jov::server::files {

// The text is copied into the returned string, so it does not matter whether strerror_r returned
// `buf` or a static string.
std::string os_error(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not be in `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

// Reads in 4096-byte chunks until read returns 0. EINTR is retried, and any other failure returns
// the errno.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ReadRefused::text(const std::filesystem::path& path) const {
  // A refusal of a file that is the wrong kind gets the path prefixed; a system refusal is its
  // text alone.
  return not_readable_kind ? fmt::format("{} is {}", path.string(), why) : why;
}

std::expected<std::string, ReadRefused> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NOFOLLOW makes a link at the last name fail with ELOOP. O_NONBLOCK keeps a FIFO open from
  // waiting for a writer. O_NOCTTY keeps a terminal from becoming the controlling one.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(ReadRefused{err, "a symbolic link", true});
    return std::unexpected(ReadRefused{err, os_error(err)});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(ReadRefused{errno, os_error(errno)});
  // Directories are tested before the regular-file check, so they are reported with the system's
  // EISDIR text rather than as "not a regular file".
  if (S_ISDIR(info.st_mode)) return std::unexpected(ReadRefused{EISDIR, os_error(EISDIR)});
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadRefused{EINVAL, "not a regular file", true});
  const auto too_large = [&] { return ReadRefused{EFBIG, fmt::format("larger than {} bytes", max_bytes), true}; };
  // The size reported by fstat is checked first, so an oversized file is refused before any
  // allocation.
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::unexpected(too_large());
  // One byte beyond the reported size, so a file that grew shows up as a full buffer instead of
  // passing unnoticed.
  std::string out(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    // Example with max_bytes 100 and a file reported as 10 bytes that has grown to 200. The
    // 11-byte buffer fills, so it grows to min(101, 4096) = 101. When that fills, size 101 > 100
    // refuses the file.
    if (size == out.size()) {
      if (size > max_bytes) return std::unexpected(too_large());
      // The minimum of 4096 lets a file whose size is reported as 0 grow in sensible steps. The
      // cap of max_bytes+1 keeps the buffer at most one byte past the limit.
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(size * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + size, out.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadRefused{errno, os_error(errno)});
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  // Catches a buffer filled to exactly max_bytes+1 by the last read before end of file.
  if (size > max_bytes) return std::unexpected(too_large());
  out.resize(size);
  return out;
}

namespace {

constexpr std::string_view kNotRegular = "not a regular file";

// Loops over partial writes and retries EINTR. With `durable`, fsync runs only after every byte is
// written.
std::expected<void, std::string> write_all(int fd, std::string_view text, bool durable) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (durable && ::fsync(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text, bool durable) {
  // Without waiting: a FIFO with no reader is refused at the open (ENXIO),
  // one with a reader by the check below.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  // ENXIO is what a non-blocking write-only open of a FIFO with no reader gives, so it is reported
  // as "not a regular file".
  if (fd.get() < 0) return std::unexpected(errno == ENXIO ? std::string(kNotRegular) : os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
  // A FIFO that has a reader, or a device, opens successfully and is refused here before anything
  // is written.
  if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (auto written = write_all(fd.get(), text, durable); !written) return written;
  // The close's own result is checked, so a failure at close is reported rather than dropped.
  if (int err = fd.close(); err != 0) return std::unexpected(os_error(err));
  return {};
}

std::expected<std::filesystem::path, std::string> stage_file(const std::filesystem::path& target, std::string_view text,
                                                             Access access, bool durable) {
  // Example: target "state.json" stages to "state.json.tmp" in the same directory.
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  // The name is this writer's own (its directory is locked to one daemon):
  // what a failed write, or anyone else, left there goes first, so that the
  // open below creates a new regular file and never opens one there (a
  // FIFO would hold it, a link would send the bytes elsewhere).
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fmt::format("cannot remove {}: {}", tmp.string(), os_error(errno)));
  }
  // With shared access the umask still narrows 0666.
  const mode_t mode = access == Access::private_ ? 0600 : 0666;
  // O_EXCL together with the unlink above guarantees a newly created file.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  // Private from the first byte on, whatever the umask left of the mode.
  if (access == Access::private_ && ::fchmod(fd.get(), 0600) != 0) return std::unexpected(os_error(errno));
  if (auto written = write_all(fd.get(), text, durable); !written) return std::unexpected(written.error());
  if (int err = fd.close(); err != 0) return std::unexpected(os_error(err));
  return tmp;
}

std::expected<void, std::string> place_staged(const std::filesystem::path& staged, const std::filesystem::path& target,
                                              bool durable) {
  // The staged file sits beside the target, so rename swaps the name in one step and a reader sees
  // the old file or the new one.
  if (::rename(staged.c_str(), target.c_str()) != 0) return std::unexpected(os_error(errno));
  // A rename is kept across a crash only once the directory itself is flushed.
  if (durable) return sync_dir(target.parent_path());
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view text, Access access,
                                              bool durable) {
  auto staged = stage_file(target, text, access, durable);
  if (!staged) return std::unexpected(staged.error());
  return place_staged(*staged, target, durable);
}

std::expected<void, std::string> sync_dir(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Each directory of the path is created in turn from the first component down.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  // An empty path reports ENOENT's text.
  if (dir.empty()) return std::unexpected(os_error(ENOENT));
  std::filesystem::path prefix;
  // For "/a/b" the prefixes are "/", "/a" and "/a/b". The root's EEXIST passes the directory check
  // below.
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    // An existing directory, including one reached through a link, is accepted as it is.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something at that name that is not a directory (or cannot be inspected) is reported as
    // ENOTDIR rather than EEXIST.
    return std::unexpected(os_error(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace jov::server::files
