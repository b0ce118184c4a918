// Per-session settings of an ACP agent: turn timing and wanted configuration.
//
// Both are plain values read once when a session starts (AcpTiming from the
// environment, AcpSessionSettings from the agent's configuration) and copied
// into the tasks that need them. The small text helpers here shape the
// session's messages. Everything is pure except from_env, which reads the
// process environment; all are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/agent.h"
#include "rt/time.h"

namespace jov::providers::acp {

struct AcpTiming {
  // Longest silence of the agent during a turn before the turn fails; the
  // prompt deadline is this plus 60 s.
  rt::Duration turn_idle = std::chrono::seconds(900);
  // Silence after which the first quiet-turn notice goes out.
  rt::Duration quiet_notice = std::chrono::seconds(60);
  // Interval of further notices.
  rt::Duration quiet_tick = std::chrono::seconds(15);
  // How long one line to the agent may take to write; past it the agent's
  // input is closed (kAcpPolicy's write deadline).
  rt::Duration write_deadline = std::chrono::seconds(30);

  // JOV_ACP_TURN_IDLE_MS, JOV_ACP_QUIET_NOTICE_MS, JOV_ACP_QUIET_TICK_MS,
  // JOV_ACP_WRITE_DEADLINE_MS, each
  // when it holds a positive number of milliseconds (parse_timing_ms);
  // otherwise the default, silently.
  static AcpTiming from_env();
};

// A positive millisecond count: optional white space, an optional "+", one or
// more ASCII digits fitting 64 bits, not 0, optional white space. Anything
// else (signs, units, empty text, overflow) is nullopt.
std::optional<std::uint64_t> parse_timing_ms(std::string_view text);

struct AcpSessionSettings {
  std::optional<std::string> model;          // the argument after "--model"
  std::optional<std::string> thought_level;  // the configured reasoning level

  // From an "acp" configuration; empty for any other.
  static AcpSessionSettings from_config(const core::AgentConfig& config);
};

// Whole seconds as "45s" below a minute, else "2m 05s" (no hour unit).
std::string format_quiet_duration(rt::Duration d);

// Whole milliseconds, saturating at the largest 64-bit value.
std::uint64_t whole_millis(rt::Duration d);

}  // namespace jov::providers::acp
