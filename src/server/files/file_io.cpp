#include "server/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
