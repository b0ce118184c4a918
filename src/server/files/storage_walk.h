// Measuring the disk space of one directory tree (an agent's workspace, a
// team's directory) for GET /api/storage.
//
// A synchronous walk for the blocking pool: depth first, one metadata read
// per entry, no file opened. Symbolic links are neither followed nor
// counted, so the walk cannot loop or leave the tree; it stops after
// `kEntryCap` entries. Safe to run on many threads at once (it shares
// nothing); the tree may change while it is walked.
#pragma once

#include <cstdint>
#include <filesystem>

namespace jov::server::files {

// The most entries (files, directories, links, anything) one walk looks at.
inline constexpr std::uint64_t kEntryCap = 100'000;

struct TreeSize {
  std::uint64_t bytes = 0;  // the sum of the regular files' lengths, saturating
  bool complete = true;     // false when the figure is known to be short
};

// The regular files' sizes below `dir` (the length each reports, not the
// blocks allocated). `complete` turns false when a directory cannot be
// listed, an entry cannot be inspected, or the entry cap is passed (the
// entry that passes it is not measured). A directory that does not exist
// (the tree itself included) counts as empty without changing `complete`.
// `cap` is the entry cap (smaller in tests).
TreeSize measure_tree(const std::filesystem::path& dir, std::uint64_t cap = kEntryCap);

}  // namespace jov::server::files
