// Wall-clock time as used in stored records and on the wire.
#pragma once

#include <chrono>
#include <cstdint>

namespace jov::base {

// Milliseconds since the Unix epoch of `t`: whole seconds * 1000 plus the
// sub-second part truncated to milliseconds. Instants before the epoch, even
// by less than a millisecond, give 0. Pure; thread-safe.
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

// ms_since_epoch(std::chrono::system_clock::now()). Not monotonic: follows
// changes to the system clock. Thread-safe.
std::uint64_t now_ms();

}  // namespace jov::base
