#include "core/rules/workspace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unique_fd.h"

namespace fs = std::filesystem;

namespace jov::core {
namespace {

std::error_code os_error(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return os_error(errno); }

CoreError unsafe_name(std::string_view id) {
  return CoreError::invalid_input(fmt::format("id {} is not a safe workspace directory name", base::quoted(id)));
}

// One name of a directory listing, with whether it is a directory (unset
// when the listing cannot tell; a link is never a directory here).
struct Entry {
  std::string name;
  std::optional<bool> is_dir;
};

// The entries of an open directory stream, "." and ".." left out. The
// stream stays open.
std::expected<std::vector<Entry>, std::error_code> read_entries(DIR* dir) {
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::optional<bool> is_dir;
    if (e->d_type != DT_UNKNOWN) is_dir = e->d_type == DT_DIR;
    entries.push_back(Entry{std::string(name), is_dir});
  }
  return entries;
}

std::error_code remove_dir_at(int parent, const char* name);

// Removes everything inside the directory open as `fd` (taken over), never
// following a link. Entries that vanish meanwhile are no failure.
std::error_code clear_dir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const std::error_code e = last_error();
    ::close(fd);
    return e;
  }
  auto entries = read_entries(dir);
  std::error_code failure;
  if (!entries) {
    failure = entries.error();
  } else {
    const int at = ::dirfd(dir);
    for (const Entry& entry : *entries) {
      bool is_dir = false;
      if (entry.is_dir) {
        is_dir = *entry.is_dir;
      } else {
        struct stat st {};
        if (::fstatat(at, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;
          failure = last_error();
          break;
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      if (is_dir) {
        failure = remove_dir_at(at, entry.name.c_str());
      } else if (::unlinkat(at, entry.name.c_str(), 0) != 0 && errno != ENOENT) {
        failure = last_error();
      }
      if (failure) break;
    }
  }
  ::closedir(dir);
  return failure;
}

// Removes the directory `name` of `parent` with its contents. The entry is
// opened without following a link; should it have turned into something
// else than a directory meanwhile, that entry itself is unlinked.
std::error_code remove_dir_at(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err == ENOTDIR || err == ELOOP) {
      if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return last_error();
      return {};
    }
    return os_error(err);
  }
  if (std::error_code e = clear_dir(fd)) return e;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return last_error();
  return {};
}

// `remove_path` for the entry `name` of the directory open as `parent`.
std::expected<bool, CoreError> remove_entry_at(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(workspace::storage(last_error()));
  }
  std::error_code failure;
  if (S_ISDIR(st.st_mode)) {
    failure = remove_dir_at(parent, name);
  } else if (S_ISLNK(st.st_mode) && ::unlinkat(parent, name, 0) != 0 && errno != ENOENT) {
    failure = last_error();
  }
  if (failure) return std::unexpected(workspace::storage(failure));
  return true;
}

// `remove_path` on `base` joined with `parts`, where no part is followed
// when it is a symbolic link: a link, a missing entry or a non-directory on
// the way means there is nothing below it to remove.
std::expected<bool, CoreError> remove_below(const fs::path& base, std::span<const std::string_view> parts) {
  base::UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return false;
    return std::unexpected(workspace::storage(last_error()));
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string part(parts[i]);
    base::UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR || err == ELOOP) return false;
      return std::unexpected(workspace::storage(os_error(err)));
    }
    dir = std::move(next);
  }
  return remove_entry_at(dir.get(), std::string(parts.back()).c_str());
}

// The names in `dir`, or the listing's failure (ENOENT when it is missing).
std::expected<std::vector<Entry>, std::error_code> list_dir(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(last_error());
  auto entries = read_entries(stream);
  ::closedir(stream);
  return entries;
}

// Whether asking for the metadata of `path` (following links) succeeds.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` with any missing parents (an existing directory is fine)
// and sets its mode to 0700. A symbolic link in its place is refused, never
// followed: an agent can plant one in its own workspace (".jov" -> some
// other directory), and the mode change must not reach the link's target.
// The mode is set through a descriptor opened without following links, so a
// link swapped in after the check is refused too.
std::expected<void, CoreError> make_private_dir(const fs::path& dir) {
  std::error_code e;
  if (fs::is_symlink(fs::symlink_status(dir, e))) {
    return std::unexpected(CoreError::storage(
        fmt::format("{} is a symbolic link, not a directory; remove it", base::quoted(dir.string()))));
  }
  fs::create_directories(dir, e);
  if (e) return std::unexpected(workspace::storage(e));
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const std::error_code opened = last_error();
    if (fs::is_symlink(fs::symlink_status(dir, e))) {
      return std::unexpected(CoreError::storage(
          fmt::format("{} is a symbolic link, not a directory; remove it", base::quoted(dir.string()))));
    }
    return std::unexpected(workspace::storage(opened));
  }
  if (::fchmod(fd.get(), S_IRWXU) != 0) return std::unexpected(workspace::storage(last_error()));
  return {};
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Whether `s` is a UUID in one of its standard textual forms: hyphenated,
// 32 plain hexadecimal digits, braced, or after "urn:uuid:"; hexadecimal
// digits in either case.
bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() == 36) return is_hyphenated_uuid(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45 && s.starts_with("urn:uuid:")) return is_hyphenated_uuid(s.substr(9));
  return false;
}

}  // namespace

namespace workspace {

CoreError storage(const std::error_code& error) { return CoreError::storage(error.message()); }

}  // namespace workspace

bool is_safe_dir_name(std::string_view id) {
  if (id.empty() || id.size() > kWorkspaceDirNameMaxBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

fs::path absolute_path(const fs::path& path) {
  if (path.empty()) return path;
  fs::path full = path;
  if (full.is_relative()) {
    std::error_code e;
    fs::path cwd = fs::current_path(e);
    if (e) return path;
    full = cwd / path;
  }
  fs::path clean = full.root_path();
  for (const fs::path& part : full.relative_path()) {
    if (part.empty() || part == ".") continue;
    clean /= part;
  }
  return clean;
}

AgentWorkspaces::AgentWorkspaces(const fs::path& root) : root_(absolute_path(root)) {
  teams_ = root_.has_relative_path() ? root_.parent_path() / "teams" : root_ / "teams";
}

std::expected<fs::path, CoreError> AgentWorkspaces::path_for(const AgentId& agent) const {
  if (!is_safe_dir_name(agent.str())) return std::unexpected(unsafe_name(agent.str()));
  return root_ / agent.str();
}

std::expected<fs::path, CoreError> AgentWorkspaces::team_dir(const ThreadId& thread) const {
  if (!is_safe_dir_name(thread.str())) return std::unexpected(unsafe_name(thread.str()));
  return teams_ / thread.str();
}

std::expected<fs::path, CoreError> AgentWorkspaces::ensure(const AgentId& agent) const {
  auto path = path_for(agent);
  if (!path) return path;
  if (auto made = make_private_dir(*path); !made) return std::unexpected(std::move(made.error()));
  const fs::path private_area = *path / ".jov";
  if (auto made = make_private_dir(private_area); !made) return std::unexpected(std::move(made.error()));
  const fs::path version = private_area / "version";
  if (!path_exists(version)) {
    // Exclusive creation: whatever appeared there meanwhile (a dangling link
    // included) is left alone and never written through.
    base::UniqueFd file(::open(version.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!file && errno != EEXIST) return std::unexpected(workspace::storage(last_error()));
  }
  return path;
}

std::expected<fs::path, CoreError> AgentWorkspaces::ensure_team_dir(const ThreadId& thread) const {
  auto path = team_dir(thread);
  if (!path) return path;
  if (auto made = make_private_dir(*path); !made) return std::unexpected(std::move(made.error()));
  return path;
}

std::expected<fs::path, CoreError> AgentWorkspaces::assign(AgentRecord& record) const {
  auto path = ensure(record.id);
  if (path) record.config.set_cwd(*path);
  return path;
}

std::expected<bool, CoreError> AgentWorkspaces::remove(const AgentId& agent) const {
  auto path = path_for(agent);
  if (!path) return std::unexpected(path.error());
  return remove_path(*path);
}

std::expected<void, CoreError> AgentWorkspaces::remove_agent_thread_data(const AgentId& agent,
                                                                         const ThreadId& thread) const {
  if (!is_safe_dir_name(thread.str())) return std::unexpected(unsafe_name(thread.str()));
  auto path = path_for(agent);
  if (!path) return std::unexpected(path.error());
  for (std::string_view area : {"attachments", "artifacts"}) {
    const std::array<std::string_view, 3> parts{".jov", area, thread.str()};
    if (auto removed = remove_below(*path, parts); !removed) return std::unexpected(removed.error());
  }
  return {};
}

std::expected<bool, CoreError> remove_path(const fs::path& path) { return remove_entry_at(AT_FDCWD, path.c_str()); }

std::expected<void, CoreError> sweep_dir(const fs::path& dir, const std::unordered_set<std::string>& keep) {
  if (keep.empty()) return {};
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    if (errno == ENOENT) return {};
    return std::unexpected(workspace::storage(last_error()));
  }
  auto entries = read_entries(stream);
  if (!entries) {
    ::closedir(stream);
    return std::unexpected(workspace::storage(entries.error()));
  }
  const int at = ::dirfd(stream);
  std::expected<void, CoreError> outcome;
  for (const Entry& entry : *entries) {
    const std::string& name = entry.name;
    if (!base::is_valid_utf8(name) || keep.contains(name) || !is_uuid_text(name)) continue;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      outcome = std::unexpected(workspace::storage(last_error()));
      break;
    }
    // A failed removal leaves the entry for the next sweep.
    if (S_ISDIR(st.st_mode)) {
      (void)remove_dir_at(at, name.c_str());
    } else if (S_ISLNK(st.st_mode)) {
      (void)::unlinkat(at, name.c_str(), 0);
    }
  }
  ::closedir(stream);
  return outcome;
}

std::expected<std::size_t, CoreError> migrate_legacy_layout(const fs::path& data_dir) {
  std::size_t moved = 0;
  auto move = [&](const fs::path& from, const fs::path& to) -> std::expected<void, CoreError> {
    if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(workspace::storage(last_error()));
    ++moved;
    return {};
  };

  const fs::path legacy_db = data_dir / "vesk.sqlite";
  const fs::path current_db = data_dir / "jov.sqlite";
  if (path_exists(legacy_db) && !path_exists(current_db)) {
    if (auto ok = move(legacy_db, current_db); !ok) return std::unexpected(ok.error());
  }
  // The side files belong to whichever database sits beside them: while the
  // legacy database stays, so do they.
  if (!path_exists(legacy_db)) {
    for (std::string_view suffix : {"-wal", "-shm"}) {
      const fs::path from = data_dir / fmt::format("vesk.sqlite{}", suffix);
      const fs::path to = data_dir / fmt::format("jov.sqlite{}", suffix);
      if (path_exists(from) && !path_exists(to)) {
        if (auto ok = move(from, to); !ok) return std::unexpected(ok.error());
      }
    }
  }

  const fs::path agents = data_dir / "agents";
  auto entries = list_dir(agents);
  if (!entries) {
    if (entries.error() == std::errc::no_such_file_or_directory) return moved;
    return std::unexpected(workspace::storage(entries.error()));
  }
  for (const Entry& entry : *entries) {
    const fs::path workspace_dir = agents / entry.name;
    const fs::path legacy_area = workspace_dir / ".vesk";
    const fs::path current_area = workspace_dir / ".jov";
    if (is_dir_following_links(legacy_area) && !path_exists(current_area)) {
      if (auto ok = move(legacy_area, current_area); !ok) return std::unexpected(ok.error());
    }
  }
  return moved;
}

}  // namespace jov::core
