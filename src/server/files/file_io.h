// Small file operations for the data directory, with the operating system's
// error text on failure. Plain POSIX calls; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace jov::server::files {

// The text of an errno value ("Permission denied").
std::string os_error(int err);

// The file's whole content, or the errno of the failed open or read.
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Why read_regular_file gave nothing: `err` is the errno (ENOENT: no file
// there) and `why` says it for a message ("Permission denied", "a symbolic
// link", "not a regular file", "larger than 1048576 bytes").
struct ReadRefused {
  int err = 0;
  std::string why;
  // The file is there but not one to read: a symbolic link, not a regular
  // file, or too large (`why` completes "{path} is ..."). False: the system
  // refused it (`why` is its text).
  bool not_readable_kind = false;

  // For a message of its own: "{path} is a symbolic link" (and the like)
  // when the file is not one to read, the system's text otherwise.
  std::string text(const std::filesystem::path& path) const;
};

// The whole content of the regular file at `path`, if it is one of at most
// `max_bytes`: opened without following a symbolic link there and without
// waiting for a writer (a FIFO is refused, never waited on), and read no
// further than the bound (a device or a growing file cannot hold the caller).
std::expected<std::string, ReadRefused> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates or truncates the file (never through a symbolic link: a link at
// `path` is an error, and so is anything there but a regular file, which is
// never waited on) and writes `text`; with `durable`, also flushes it to the
// disk before returning. The error is the OS text, or "not a regular file".
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text, bool durable);

// Who may read a file written by stage_file.
enum class Access {
  shared,    // mode 0666 less the umask
  private_,  // mode 0600, whatever the umask
};

// Writes `text` to "{target}.tmp", a file made afresh: whatever is there
// under that name (a file a failed write left, a link, a FIFO) is removed
// first, never opened or followed, and the new file is created exclusively.
// With `durable` it is flushed to the disk. Returns the temporary file's
// path; on failure the OS text ("cannot remove {tmp}: ..." when the name
// is taken by something that cannot be removed, a directory say), and a
// temporary file may stay.
std::expected<std::filesystem::path, std::string> stage_file(const std::filesystem::path& target, std::string_view text,
                                                             Access access, bool durable);

// Moves a staged file onto `target` (what was there is replaced, never
// followed); with `durable`, flushes the directory. The OS text on failure.
std::expected<void, std::string> place_staged(const std::filesystem::path& staged, const std::filesystem::path& target,
                                              bool durable);

// stage_file, then place_staged: `target` holds either its old content or
// all of `text`, never part of it, whenever the process ends.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view text, Access access,
                                              bool durable);

// Flushes a directory's entries (a rename inside it, say) to the disk.
std::expected<void, std::string> sync_dir(const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each created one with mode 0700
// (before the umask); existing directories are left as they are. The error
// is the OS text of the first failure.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

}  // namespace jov::server::files
