// The files behind attachment records: writing an upload below a thread's
// attachment root, removing it again, and opening it for a download.
//
// A stored path is relative to the root ("attachments/{id}__{name}" for a
// team, ".jov/attachments/{thread}/{id}__{name}" for a direct thread). The
// root lies in a directory an agent works in, so the agent may have planted
// symbolic links (or a pipe) anywhere below it. Every operation here
// therefore opens the root and then walks the stored path one component at a
// time with openat(O_NOFOLLOW): a link at any component below the root is
// refused by the kernel at the moment of use (ELOOP or ENOTDIR), and there is
// no window between a check and the open. The root's own last component
// ("<data>/agents/<id>", "<data>/teams/<id>") is opened with O_NOFOLLOW too:
// a workspace replaced by a link is refused (ELOOP or ENOTDIR) as a link
// below it is; the directories above it are the daemon's and are followed.
//
// `write_file` puts the bytes in "{name without extension}.part" beside the
// final name and renames it into place in the same directory, so a reader
// sees either no file or the whole file. Whatever fails, no part file stays
// behind.
//
// Synchronous file-system calls on the caller's thread; no lock: distinct
// uploads never share a path (each has a fresh attachment id). Failures are
// values carrying the operating system's text.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace jov::server::attachments {

// How every directory of the attachment tree is opened: never through a link.
inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of a stored relative path, "." components dropped; unset when
// the path is absolute, has a ".." component or no name at all. Purely
// lexical.
std::optional<std::vector<std::string>> storage_names(std::string_view relative);

// The name the bytes are written under before the rename: `final_name` with
// its extension replaced by "part" ("report.pdf" -> "report.part", "notes"
// -> "notes.part").
std::string part_name(std::string_view final_name);

// Which step of `write_file` failed, with the operating system's text.
struct WriteFailure {
  enum class Step {
    directory,  // opening or creating a directory on the way (a link there included)
    write,      // creating or writing the part file
    commit,     // renaming the part file to its final name
  };
  Step step = Step::directory;
  std::string text;
  std::size_t created_dirs = 0;  // as in `Written`
};

// What `write_file` did: how many of the directories on the way it created
// (always the last ones before the file name), for `remove_created_dirs`.
struct Written {
  std::size_t created_dirs = 0;
};

// Writes `bytes` to `root` joined with `names` (from `storage_names`):
// opens `root`, walks every directory name below it without following a
// link, creating a missing one with mode 0700, writes the part file (created
// or truncated, mode 0600, never through a link) and renames it to the last
// name. On failure the part file is removed; directories created stay.
// `root` must exist.
std::expected<Written, WriteFailure> write_file(const std::filesystem::path& root, std::span<const std::string> names,
                                                std::string_view bytes);

// Undoes the directories a `write_file` of `names` created: removes the last
// `created` directory names before the file name, deepest first, each only
// while it is empty (another upload's file keeps it). Walks as `write_file`
// does; failures are ignored.
void remove_created_dirs(const std::filesystem::path& root, std::span<const std::string> names, std::size_t created);

// Unlinks the file at `root` joined with `names`, walking as `write_file`
// does; a failure is ignored (nothing there, or a link on the way).
void remove_file(const std::filesystem::path& root, std::span<const std::string> names);

// A stored file opened for reading, with its size when opened.
struct OpenFile {
  base::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens the regular file at `root` joined with `names` for reading, walking
// as `write_file` does; the last name must not be a link either. Anything
// else than a regular file (a directory, a pipe, a device) is refused, and
// opening never blocks on a pipe. The error is the operating system's errno
// (EINVAL for a name that is not a regular file).
std::expected<OpenFile, int> open_file(const std::filesystem::path& root, std::span<const std::string> names);

}  // namespace jov::server::attachments
