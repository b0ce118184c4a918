// Agent workspaces, team directories and the move from the legacy layout.
//
// Under the data directory every agent owns a workspace "agents/<agent id>"
// (mode 0700) holding a private ".jov" area (mode 0700) with an empty
// "version" file; every team thread owns "teams/<thread id>" (mode 0700).
// Per-thread data lives in ".jov/attachments/<thread id>" and
// ".jov/artifacts/<thread id>" of a workspace; the attachment upload and the
// agents create those.
//
// An identifier becomes a directory name only when it is 1 to 128 bytes of
// A-Z, a-z, 0-9, "_" and "-"; any other is refused with
// `CoreError::invalid_input` ("id \"..\" is not a safe workspace directory
// name") before the file system is touched. File-system failures are
// `CoreError::storage` carrying the operating system's text; nothing is
// rolled back. Removal and sweeping never follow a symbolic link: a link is
// unlinked, its target left alone, and a link inside a workspace never leads
// a removal out of it.
//
// `AgentWorkspaces` is a small immutable value, safe to copy and to share
// between threads. The operations are synchronous file-system work on the
// caller's thread and take no lock: each path must be handled by one caller
// at a time (the coordinator is the one that creates and removes them).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "core/agent.h"
#include "core/error.h"
#include "core/ids.h"

namespace jov::core {

inline constexpr std::size_t kWorkspaceDirNameMaxBytes = 128;

// Whether `id` may be used as one directory name (the rule above).
bool is_safe_dir_name(std::string_view id);

// `path` made absolute against the current directory and cleaned lexically:
// "." components and repeated separators dropped, ".." kept, the disk not
// consulted. An empty path, or one whose current directory cannot be read,
// comes back unchanged.
std::filesystem::path absolute_path(const std::filesystem::path& path);

class AgentWorkspaces {
 public:
  // `root` is the workspace root (the data directory's "agents"), made
  // absolute; the teams directory is "teams" beside it (inside it when the
  // root has no parent, as "/" has).
  explicit AgentWorkspaces(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& teams_dir() const { return teams_; }

  // The agent's workspace path, after the safe-name check of the id.
  std::expected<std::filesystem::path, CoreError> path_for(const AgentId& agent) const;
  // The team thread's directory, after the safe-name check of the id.
  std::expected<std::filesystem::path, CoreError> team_dir(const ThreadId& thread) const;

  // Creates the agent's workspace and its ".jov" (with any missing parents),
  // sets both to mode 0700 and writes an empty ".jov/version" when there is
  // none; existing directories and an existing version file are kept.
  // A symbolic link in place of either directory (an agent can plant one in
  // its workspace) is refused with a storage error naming it, and neither
  // followed nor changed.
  // Returns the workspace path; steps done before a failure stay done.
  std::expected<std::filesystem::path, CoreError> ensure(const AgentId& agent) const;

  // Creates the team thread's directory (with any missing parents) and sets
  // it to mode 0700; an existing directory is kept. Returns its path.
  std::expected<std::filesystem::path, CoreError> ensure_team_dir(const ThreadId& thread) const;

  // `ensure` for the record's agent, then the workspace becomes the working
  // directory of the record's configuration (a fake configuration, which has
  // none, is left unchanged). The record changes only on success.
  std::expected<std::filesystem::path, CoreError> assign(AgentRecord& record) const;

  // `remove_path` on the agent's workspace: whether anything was there.
  std::expected<bool, CoreError> remove(const AgentId& agent) const;

  // Removes the agent's ".jov/attachments/<thread>" and then
  // ".jov/artifacts/<thread>". The thread id is checked first, then the
  // agent id. A component below the workspace that is a symbolic link is not
  // followed (nothing behind it is removed). The first failure is returned
  // and the second removal is then not tried.
  std::expected<void, CoreError> remove_agent_thread_data(const AgentId& agent, const ThreadId& thread) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path teams_;
};

// Removes what is at `path` without following a symbolic link there or
// anywhere below it: a directory with everything in it, a symbolic link
// itself; any other kind of entry (a regular file too) is left in place.
// False when nothing was there, true otherwise.
std::expected<bool, CoreError> remove_path(const std::filesystem::path& path);

// Removes the stale entries of `dir`: those whose names are UUIDs (any of the
// standard textual forms) absent from `keep` (exact comparison). A stale
// directory goes with its contents and a stale symbolic link is unlinked;
// other entries, names that are not UUIDs or not UTF-8, stay. A failure to
// remove one entry is ignored and the sweep goes on; a failure to list or
// to inspect an entry ends it with an error. A missing `dir` is no error.
// An empty `keep` sweeps nothing: an empty store cannot tell stale
// directories from the work of agents it lost.
std::expected<void, CoreError> sweep_dir(const std::filesystem::path& dir, const std::unordered_set<std::string>& keep);

// Moves what the former product left in `data_dir` to the current names and
// returns the number of moves: "vesk.sqlite" to "jov.sqlite", then its
// "-wal" and "-shm" files to the "jov.sqlite" ones, then every
// "agents/<entry>/.vesk" directory to ".jov". Nothing is moved onto an
// existing name. The "-wal" and "-shm" files move only once "vesk.sqlite"
// itself is gone (moved now or by an earlier run): a legacy write-ahead log
// beside a current database would corrupt it. A missing "agents" is no
// error. A failed rename ends the migration; moves done stay.
std::expected<std::size_t, CoreError> migrate_legacy_layout(const std::filesystem::path& data_dir);

namespace workspace {

// The storage error of a failed file-system call: its operating system text.
CoreError storage(const std::error_code& error);

}  // namespace workspace

}  // namespace jov::core
