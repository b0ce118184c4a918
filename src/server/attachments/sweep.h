// Start-up removal of the files that crashed uploads left behind.
//
// An upload writes its bytes to "{id}__{stem}.part", renames that to the
// final name "{id}__{name}", then saves the attachment's record; a crash
// before the rename leaves the part file, one between the rename and the
// record a whole file that no record names, both for good. Before the HTTP
// server accepts (so that no upload is writing), the daemon walks the
// attachment directories, "agents/<id>/.jov/attachments/<thread>/" and
// "teams/<id>/attachments/", and removes every regular file there whose name
// starts with "{id}__" (an id of at least one character), unless the
// attachment record with that id is stored under that very name (a client
// may upload "notes.part"; its final name is then the part name too). Other
// names are left alone.
//
// The walk never follows a symbolic link (an agent may plant one in its
// workspace): each directory is opened below its parent with O_NOFOLLOW and
// only regular files are removed. Synchronous file-system calls and store
// reads on the caller's thread; no lock. Failures skip the entry they meet
// (a record that cannot be read keeps its file).
#pragma once

#include <cstddef>
#include <filesystem>

#include "core/store.h"

namespace jov::server::attachments {

// Removes the stray upload files below `data_dir`'s attachment directories,
// as described above; the number removed.
std::size_t remove_stray_files(const std::filesystem::path& data_dir, core::Store& store);

}  // namespace jov::server::attachments
