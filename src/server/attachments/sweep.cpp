#include "server/attachments/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "core/ids.h"
#include "server/attachments/files.h"

namespace jov::server::attachments {
namespace {

// The names in the directory `dir` (".", ".." left out); empty when it
// cannot be read.
std::vector<std::string> entries(int dir) {
  std::vector<std::string> out;
  const int own = ::dup(dir);
  if (own < 0) return out;
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    ::close(own);
    return out;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// `name` below `dir`, opened as a directory without following a link.
base::UniqueFd open_below(int dir, const std::string& name) {
  return base::UniqueFd(::openat(dir, name.c_str(), kDirFlags));
}

// Calls `each` with every directory below `dir` (links skipped).
void for_each_dir(int dir, const std::function<void(int)>& each) {
  for (const std::string& name : entries(dir)) {
    if (base::UniqueFd sub = open_below(dir, name)) each(sub.get());
  }
}

// Whether the stored record of the file's attachment id names this file.
bool recorded(core::Store& store, std::string_view name) {
  const std::size_t cut = name.find("__");
  auto record = store.load_attachment(core::AttachmentId(std::string(name.substr(0, cut))));
  if (!record) return true;  // unknown: keep
  if (!*record) return false;
  auto names = storage_names((*record)->storage_path);
  return names && names->back() == name;
}

// Removes the stray upload files directly in the directory `dir`.
std::size_t sweep_files(int dir, core::Store& store) {
  std::size_t removed = 0;
  for (const std::string& name : entries(dir)) {
    const std::size_t cut = name.find("__");
    if (cut == std::string::npos || cut == 0) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (recorded(store, name)) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t remove_stray_files(const std::filesystem::path& data_dir, core::Store& store) {
  std::size_t removed = 0;
  // agents/<id>/.jov/attachments/<thread>/
  if (base::UniqueFd agents{::open((data_dir / "agents").c_str(), kDirFlags)}) {
    for_each_dir(agents.get(), [&](int workspace) {
      base::UniqueFd jov = open_below(workspace, ".jov");
      if (!jov) return;
      base::UniqueFd attachments = open_below(jov.get(), "attachments");
      if (!attachments) return;
      for_each_dir(attachments.get(), [&](int thread) { removed += sweep_files(thread, store); });
    });
  }
  // teams/<id>/attachments/
  if (base::UniqueFd teams{::open((data_dir / "teams").c_str(), kDirFlags)}) {
    for_each_dir(teams.get(), [&](int team) {
      if (base::UniqueFd attachments = open_below(team, "attachments")) removed += sweep_files(attachments.get(), store);
    });
  }
  return removed;
}

}  // namespace jov::server::attachments
