#include "server/attachments/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/files/file_io.h"

namespace jov::server::attachments {
namespace {

namespace fs = std::filesystem;

// A directory on the way to a file, opened; `created` counts the directories
// the walk made.
struct Parent {
  base::UniqueFd fd;
  std::size_t created = 0;
};

// The failure of a walk: the errno, and how many directories it made first.
struct WalkFailure {
  int err = 0;
  std::size_t created = 0;
};

// The directory holding name `depth` of `names` (the file's directory for
// `names.size() - 1`), opened through `root` without following a link at the
// root or below it; with `create`, missing directories are made (mode 0700).
std::expected<Parent, WalkFailure> open_dir(const fs::path& root, std::span<const std::string> names, std::size_t depth,
                                            bool create) {
  Parent out{base::UniqueFd(::open(root.c_str(), kDirFlags)), 0};
  if (!out.fd) return std::unexpected(WalkFailure{errno, 0});
  for (std::size_t i = 0; i < depth; ++i) {
    const char* name = names[i].c_str();
    base::UniqueFd next(::openat(out.fd.get(), name, kDirFlags));
    if (!next && errno == ENOENT && create) {
      // Another upload may create it first; that is as good.
      if (::mkdirat(out.fd.get(), name, 0700) == 0) {
        ++out.created;
      } else if (errno != EEXIST) {
        return std::unexpected(WalkFailure{errno, out.created});
      }
      next = base::UniqueFd(::openat(out.fd.get(), name, kDirFlags));
    }
    if (!next) return std::unexpected(WalkFailure{errno, out.created});
    out.fd = std::move(next);
  }
  return out;
}

std::expected<Parent, WalkFailure> open_parent(const fs::path& root, std::span<const std::string> names, bool create) {
  return open_dir(root, names, names.size() - 1, create);
}

// Writes all of `bytes` to `fd`; the errno of a failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::optional<std::vector<std::string>> storage_names(std::string_view relative) {
  if (relative.starts_with('/')) return std::nullopt;
  std::vector<std::string> names;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.emplace_back(part);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::string part_name(std::string_view final_name) { return fs::path(final_name).replace_extension("part").string(); }

std::expected<Written, WriteFailure> write_file(const fs::path& root, std::span<const std::string> names,
                                                std::string_view bytes) {
  using Step = WriteFailure::Step;
  if (names.empty()) return std::unexpected(WriteFailure{Step::directory, files::os_error(EINVAL), 0});
  auto parent = open_parent(root, names, true);
  if (!parent) {
    return std::unexpected(WriteFailure{Step::directory, files::os_error(parent.error().err), parent.error().created});
  }
  const int dir = parent->fd.get();
  const std::size_t created = parent->created;

  const std::string part = part_name(names.back());
  base::UniqueFd file(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(WriteFailure{Step::write, files::os_error(errno), created});
  int err = write_all(file.get(), bytes);
  if (err == 0 && ::close(file.release()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir, part.c_str(), 0);
    return std::unexpected(WriteFailure{Step::write, files::os_error(err), created});
  }
  if (::renameat(dir, part.c_str(), dir, names.back().c_str()) != 0) {
    err = errno;
    ::unlinkat(dir, part.c_str(), 0);
    return std::unexpected(WriteFailure{Step::commit, files::os_error(err), created});
  }
  return Written{created};
}

void remove_created_dirs(const fs::path& root, std::span<const std::string> names, std::size_t created) {
  if (names.empty()) return;
  const std::size_t dirs = names.size() - 1;
  for (std::size_t undone = 0; undone < created && undone < dirs; ++undone) {
    // The directory `depth` is removed from its own parent.
    const std::size_t depth = dirs - 1 - undone;
    auto parent = open_dir(root, names, depth, false);
    if (!parent) return;
    // Already gone (a deletion of the thread took it) is as good.
    if (::unlinkat(parent->fd.get(), names[depth].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return;
  }
}

void remove_file(const fs::path& root, std::span<const std::string> names) {
  if (names.empty()) return;
  auto dir = open_parent(root, names, false);
  if (dir) ::unlinkat(dir->fd.get(), names.back().c_str(), 0);
}

std::expected<OpenFile, int> open_file(const fs::path& root, std::span<const std::string> names) {
  if (names.empty()) return std::unexpected(EINVAL);
  auto dir = open_parent(root, names, false);
  if (!dir) return std::unexpected(dir.error().err);
  // Non-blocking, so that a planted pipe cannot hold the open; reads of a
  // regular file ignore the flag.
  base::UniqueFd fd(::openat(dir->fd.get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace jov::server::attachments
