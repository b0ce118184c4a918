// The settings types the daemon's parts take from its command line, kept
// apart from the command line itself (`server/config/command_line.h`) so that the
// authentication state and the app state need not include the parser.
//
// Pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace jov::server::config {

// Whole seconds, as many as the command line allows.
using Seconds = std::chrono::duration<std::uint64_t>;

// `s` as a steady-clock duration, clamped to the largest one.
std::chrono::steady_clock::duration to_duration(Seconds s);

}  // namespace jov::server::config
