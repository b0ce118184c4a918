/*
 * Writes, removes and opens attachment files below a root directory, walking the relative path one
 * component at a time through directory descriptors. `storage_names` splits a stored path into the
 * component list that every other call takes. `open_parent` opens the directory holding the last
 * name, and each operation acts on that descriptor with the *at calls. `write_file` writes a
 * sibling part file and renames it into place, so the final name appears only once its bytes are
 * complete.
 */
#include "server/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "server/file_io.h"

namespace jov::server::attachment_files {
namespace {

namespace fs = std::filesystem;

// Every directory below the root opens read-only and only as a directory; O_NOFOLLOW makes a
// symbolic link in place of a component fail the open instead of being followed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directory holding the last of `names`, opened through `root` without
// following a link below it; with `create`, missing directories are made
// (mode 0700). The errno of the first failure.
std::expected<base::UniqueFd, int> open_parent(const fs::path& root, std::span<const std::string> names, bool create) {
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  // Opens every name but the last: for {"a","b","f"} it returns the descriptor of "b", and for a
  // single name the root itself.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const char* name = names[i].c_str();
    base::UniqueFd next(::openat(dir.get(), name, kDirFlags));
    if (!next && errno == ENOENT && create) {
      // Another upload may create it first; that is as good.
      if (::mkdirat(dir.get(), name, 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
      // Reopens with the same no-follow flags after creating it, so whatever now stands at that
      // name must still be a real directory.
      next = base::UniqueFd(::openat(dir.get(), name, kDirFlags));
    }
    if (!next) return std::unexpected(errno);
    dir = std::move(next);
  }
  return dir;
}

// Writes all of `bytes` to `fd`; the errno of a failed write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // A write interrupted before transferring anything is retried; a short write advances the
      // view and writes the rest.
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// Purely lexical: "a//./b" gives {"a","b"}, "a/../b" and "/a" give nothing, and "", "." or "./"
// give nothing for lack of a name.
std::optional<std::vector<std::string>> storage_names(std::string_view relative) {
  if (relative.starts_with('/')) return std::nullopt;
  std::vector<std::string> names;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    // Without a slash, `part` is the whole rest and `relative` becomes empty, which ends the loop.
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    names.emplace_back(part);
  }
  if (names.empty()) return std::nullopt;
  return names;
}

// `std::filesystem` swaps the extension: "report.pdf" becomes "report.part" and "notes" becomes
// "notes.part".
std::string part_name(std::string_view final_name) { return fs::path(final_name).replace_extension("part").string(); }

std::expected<void, WriteFailure> write_file(const fs::path& root, std::span<const std::string> names,
                                             std::string_view bytes) {
  using Step = WriteFailure::Step;
  if (names.empty()) return std::unexpected(WriteFailure{Step::directory, files::os_error(EINVAL)});
  auto dir = open_parent(root, names, true);
  if (!dir) return std::unexpected(WriteFailure{Step::directory, files::os_error(dir.error())});

  const std::string part = part_name(names.back());
  // O_TRUNC overwrites a part file left by an earlier attempt; O_NOFOLLOW refuses a link planted
  // under the part name.
  base::UniqueFd file(::openat(dir->get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(WriteFailure{Step::write, files::os_error(errno)});
  int err = write_all(file.get(), bytes);
  // A failed close counts as a failed write, since buffered data may not have reached the file;
  // `release` keeps the descriptor from being closed twice.
  if (err == 0 && ::close(file.release()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir->get(), part.c_str(), 0);
    return std::unexpected(WriteFailure{Step::write, files::os_error(err)});
  }
  // The rename stays within one directory descriptor and replaces any existing final name.
  if (::renameat(dir->get(), part.c_str(), dir->get(), names.back().c_str()) != 0) {
    err = errno;
    ::unlinkat(dir->get(), part.c_str(), 0);
    return std::unexpected(WriteFailure{Step::commit, files::os_error(err)});
  }
  return {};
}

void remove_file(const fs::path& root, std::span<const std::string> names) {
  if (names.empty()) return;
  auto dir = open_parent(root, names, false);
  // Creates nothing; a missing directory or a link on the way leaves the file untouched, and an
  // unlink failure is ignored.
  if (dir) ::unlinkat(dir->get(), names.back().c_str(), 0);
}

std::expected<OpenFile, int> open_file(const fs::path& root, std::span<const std::string> names) {
  if (names.empty()) return std::unexpected(EINVAL);
  auto dir = open_parent(root, names, false);
  if (!dir) return std::unexpected(dir.error());
  // Non-blocking, so that a planted pipe cannot hold the open; reads of a
  // regular file ignore the flag.
  base::UniqueFd fd(::openat(dir->get(), names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  // A directory, pipe or device at the last name is refused with EINVAL.
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // The size is taken at open time through the same descriptor.
  return OpenFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace jov::server::attachment_files
