// The persistent server id, kept in `<data>/server-id`.
//
// The file holds the id and one newline. It is written once, on the first
// start in a directory, and only read afterwards. Runs on the start-up task
// before anything else uses the directory.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "proto/ids.h"

namespace jov::server::daemon {

// The stored id with surrounding white space removed (taken as it is, no
// check of its form); a new "srv_" id written to the file when it does not
// exist. Fails with "{path} is empty" for a blank file, and with the OS text
// for any other read or write failure (the file is then left alone).
base::Result<proto::ids::ServerId> load_or_create_server_id(const std::filesystem::path& data_dir);

}  // namespace jov::server::daemon
