// The identifiers that only the HTTP API deals in: the daemon's server id and
// the id of a person using it.
//
// They are the workspace's own identifier types (core/ids.h), so a user id
// read from a request goes into a command unchanged: JSON form a bare string,
// built from text unchanged (`UserId("local")`), displayed as the bare text.
// A server id made for a daemon is "srv_" and a fresh UUID v4; note that a
// default-constructed `ServerId` is a bare UUID, so daemons use
// `new_server_id`.
//
// Plain values: safe to copy and move between threads.
#pragma once

#include "core/ids.h"

namespace jov::proto::ids {

using ServerId = core::ServerId;
using UserId = core::UserId;

// "srv_" followed by a random UUID v4 in lowercase hyphenated form (40
// characters). Thread-safe.
ServerId new_server_id();

}  // namespace jov::proto::ids
