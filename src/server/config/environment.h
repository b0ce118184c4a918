// The daemon's own settings in its environment: the HTTP server's limits and
// deadlines, the event stream's stall limit and writers, the resource
// routes' visibility wait.
//
// Each is read once, at start, trimmed of white space, and must be a plain
// non-negative decimal integer (`parse_u64`: "abc", "256MiB" and "-1" are
// errors, not the default). A value that would switch part of the daemon off
// is refused, never taken: 0 is accepted only where it means "never" or "no
// limit" (`JOV_HTTP_WRITE_STALL_MS`, `JOV_STREAM_STALL_MS`,
// `JOV_EVENT_WRITERS_AT_ONCE`); elsewhere it is an error. The first bad
// setting ends the read with "<NAME>: <why>", which the daemon prints as a
// usage error (exit 2).
//
// The attachment limits (`JOV_ATTACHMENT_*`, core/rules/attachment_rules.h)
// and the agents' timings (read as each session starts) are not read here.
//
// Pure apart from the lookup it is given; thread-safe.
#pragma once

#include <expected>
#include <string>

#include "server/config/command_line.h"

namespace jov::server::config {

// Sets the fields of `cli` that the environment gives through `env`, over
// the defaults already there.
std::expected<void, std::string> read_environment(Cli& cli, const EnvLookup& env);

}  // namespace jov::server::config
