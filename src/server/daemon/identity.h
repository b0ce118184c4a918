// The persistent server id, kept in `<data>/server-id`.
//
// The file holds the id and one newline. It is written once, on the first
// start in a directory (to "server-id.tmp", flushed and renamed into place,
// so that a start cut short leaves no empty file), and only read
// afterwards, as a regular file of at most 64 KiB: never through a link and
// never waiting on a FIFO. Runs on the start-up thread before anything else
// uses the directory.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "proto/ids.h"

namespace jov::server::daemon {

// The stored id with surrounding white space removed (taken as it is, no
// check of its form); a new "srv_" id written to the file when it does not
// exist. Fails with "{path} is empty" for a blank file, "{path} is a
// symbolic link", "{path} is not a regular file" or "{path} is larger than
// 65536 bytes" for what is not a file to read, and with the OS text for any
// other read or write failure (the file is then left alone).
base::Result<proto::ids::ServerId> load_or_create_server_id(const std::filesystem::path& data_dir);

}  // namespace jov::server::daemon
