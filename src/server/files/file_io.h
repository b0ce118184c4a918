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
};

// The whole content of the regular file at `path`, if it is one of at most
// `max_bytes`: opened without following a symbolic link there and without
// waiting for a writer (a FIFO is refused, never waited on), and read no
// further than the bound (a device or a growing file cannot hold the caller).
std::expected<std::string, ReadRefused> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates or truncates the file (never through a symbolic link: a link at
// `path` is an error) and writes `text`; with `durable`, also
// flushes it to the disk before returning. The error is the OS text.
std::expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view text, bool durable);

// Flushes a directory's entries (a rename inside it, say) to the disk.
std::expected<void, std::string> sync_dir(const std::filesystem::path& dir);

// Creates `dir` and its missing parents, each created one with mode 0700
// (before the umask); existing directories are left as they are. The error
// is the OS text of the first failure.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

}  // namespace jov::server::files
