// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace jov::base {

// A fresh RFC 4122 version 4 UUID from libsodium's CSPRNG, in the canonical
// lowercase 8-4-4-4-12 form (36 characters). Thread-safe; aborts only if
// libsodium cannot be initialised (see secrets.h).
std::string uuid_v4();

}  // namespace jov::base
