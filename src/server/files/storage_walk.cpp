/*
 * Walks a tree without recursion, using a stack of directory paths. Each directory is opened
 * through open_dir and listed with readdir. Entries are inspected with fstatat relative to the
 * open directory and without following links. Regular files' sizes are added with saturation.
 * Every entry counts against the cap. Each failure to list or inspect only marks the result
 * incomplete, and the walk goes on with the rest.
 */
#include "server/files/storage_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

namespace jov::server::files {
namespace {

namespace fs = std::filesystem;

// Closes a directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The directory opened for listing, never through a link at its last name.
DirStream open_dir(const fs::path& dir) {
  // O_NOFOLLOW fails on a link at the last name, so a directory replaced by a link during the walk
  // is not entered.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* stream = ::fdopendir(fd);
  // fdopendir does not take the descriptor when it fails, so it is closed here. On success
  // closedir closes it.
  if (stream == nullptr) ::close(fd);
  return DirStream(stream);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Example: max-5 plus 10 gives max instead of wrapping to 4.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

TreeSize measure_tree(const fs::path& dir, std::uint64_t cap) {
  TreeSize out;
  std::uint64_t entries = 0;
  std::vector<fs::path> stack{dir};
  while (!stack.empty()) {
    const fs::path current = std::move(stack.back());
    stack.pop_back();
    DirStream stream = open_dir(current);
    if (!stream) {
      // A directory removed during the walk, or a root that does not exist, counts as empty.
      if (errno != ENOENT) out.complete = false;
      continue;
    }
    const int at = ::dirfd(stream.get());
    for (;;) {
      // readdir returns null both at the end and on error. errno is reset so that only an error
      // leaves it non-zero.
      errno = 0;
      const dirent* e = ::readdir(stream.get());
      if (e == nullptr) {
        if (errno != 0) out.complete = false;
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Counted before the type checks, so links and subdirectories use up the cap too.
      if (++entries > cap) {
        out.complete = false;
        return out;
      }
      // The listing's type spares a metadata read for links and directories.
      if (e->d_type == DT_LNK) continue;
      if (e->d_type == DT_DIR) {
        stack.push_back(current / name);
        continue;
      }
      struct stat st {};
      // Reached for DT_UNKNOWN and other types. AT_SYMLINK_NOFOLLOW means a link found here is
      // inspected as a link and neither counted nor followed.
      if (::fstatat(at, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.complete = false;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(current / name);
      } else if (S_ISREG(st.st_mode)) {
        // Devices, FIFOs and sockets add nothing.
        out.bytes = saturating_add(out.bytes, static_cast<std::uint64_t>(st.st_size));
      }
    }
  }
  return out;
}

}  // namespace jov::server::files
