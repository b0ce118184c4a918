// The daemon's own settings in its environment: the HTTP server's limits and
// deadlines, the event stream's stall limit and writers, the resource
// routes' visibility wait.
//
// Each is read once, at start, trimmed of white space, and must be a
// non-negative decimal integer, an optional "+" and digits, within its
// largest value (`base::read_count`: "abc", "256MiB", "-1" and "++5" are
// errors, not the default, and so is a count past the largest, "too large").
// A value that would switch part of the daemon off is refused, never
// taken: 0 is accepted only where it means "never" or "no limit"
// (`JOV_HTTP_WRITE_STALL_MS`, `JOV_STREAM_STALL_MS`,
// `JOV_EVENT_WRITERS_AT_ONCE`); elsewhere it is an error. The first bad
// setting ends the read with "<NAME>: <why>", which the daemon prints as a
// usage error (exit 2).
//
// The attachment limits (`JOV_ATTACHMENT_*`, core/rules/attachment_rules.h),
// the agents' timings (`JOV_CODEX_*_MS`, `JOV_ACP_*_MS`, read as each
// session starts) and the provider checks' deadlines (`JOV_*_PROBE_*_MS`)
// are not read here: a bad value of theirs never stops the start, and keeps
// the default (`base::read_lenient`). `lenient_warnings` says, once at start,
// which of them were given a value that is not taken.
//
// Pure apart from the lookup it is given; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "server/config/command_line.h"

namespace jov::server::config {

// Sets the fields of `cli` that the environment gives through `env`, over
// the defaults already there.
std::expected<void, std::string> read_environment(Cli& cli, const EnvLookup& env);

// One warning text for each lenient setting `env` gives a value its owner
// will not take ("<NAME>: <value> is not a positive whole number; the
// default, <n>, is used"), in a fixed order; empty when all are taken.
std::vector<std::string> lenient_warnings(const EnvLookup& env);

}  // namespace jov::server::config
