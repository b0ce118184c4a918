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

std::string os_error(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not be in `buf`.
  return ::strerror_r(err, buf, sizeof buf);
}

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

std::expected<std::string, ReadRefused> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(ReadRefused{err, err == ELOOP ? "a symbolic link" : os_error(err)});
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(ReadRefused{errno, os_error(errno)});
  if (S_ISDIR(info.st_mode)) return std::unexpected(ReadRefused{EISDIR, os_error(EISDIR)});
  if (!S_ISREG(info.st_mode)) return std::unexpected(ReadRefused{EINVAL, "not a regular file"});
  const auto too_large = [&] { return ReadRefused{EFBIG, fmt::format("larger than {} bytes", max_bytes)}; };
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::unexpected(too_large());
  std::string out(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == out.size()) {
      if (size > max_bytes) return std::unexpected(too_large());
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
  if (size > max_bytes) return std::unexpected(too_large());
  out.resize(size);
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text, bool durable) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  while (!text.empty()) {
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (durable && ::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  if (int err = fd.close(); err != 0) return std::unexpected(os_error(err));
  return {};
}

std::expected<void, std::string> sync_dir(const std::filesystem::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(os_error(ENOENT));
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(os_error(err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace jov::server::files
