// Per-session settings of an ACP agent: turn timing and wanted configuration.
//
// Both are plain values read once when a session starts (AcpTiming from the
// environment, AcpSessionSettings from the agent's configuration) and copied
// into the tasks that need them. The small text helpers here shape the
// session's messages. Everything is pure except from_env, which reads the
// process environment; all are safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/number.h"
#include "core/agent.h"
#include "rt/time.h"

namespace jov::providers::acp {

// The variables `AcpTiming::from_env` reads, with their defaults in
// milliseconds.
inline constexpr base::LenientSetting kTurnIdleSetting{"JOV_ACP_TURN_IDLE_MS", 900'000};
inline constexpr base::LenientSetting kQuietNoticeSetting{"JOV_ACP_QUIET_NOTICE_MS", 60'000};
inline constexpr base::LenientSetting kQuietTickSetting{"JOV_ACP_QUIET_TICK_MS", 15'000};
inline constexpr base::LenientSetting kWriteDeadlineSetting{"JOV_ACP_WRITE_DEADLINE_MS", 30'000};
inline constexpr std::array kTimingSettings{kTurnIdleSetting, kQuietNoticeSetting, kQuietTickSetting,
                                            kWriteDeadlineSetting};

struct AcpTiming {
  // Longest silence of the agent during a turn before the turn fails; the
  // prompt deadline is this plus 60 s.
  rt::Duration turn_idle = std::chrono::milliseconds(kTurnIdleSetting.fallback);
  // Silence after which the first quiet-turn notice goes out.
  rt::Duration quiet_notice = std::chrono::milliseconds(kQuietNoticeSetting.fallback);
  // Interval of further notices.
  rt::Duration quiet_tick = std::chrono::milliseconds(kQuietTickSetting.fallback);
  // How long one line to the agent may take to write; past it the agent's
  // input is closed (kAcpPolicy's write deadline).
  rt::Duration write_deadline = std::chrono::milliseconds(kWriteDeadlineSetting.fallback);

  // JOV_ACP_TURN_IDLE_MS, JOV_ACP_QUIET_NOTICE_MS, JOV_ACP_QUIET_TICK_MS,
  // JOV_ACP_WRITE_DEADLINE_MS, each when it holds a positive number of
  // milliseconds (`base::read_lenient`); otherwise the default, without a
  // word here (the daemon warns of it once, at start).
  static AcpTiming from_env();
};

// The setting's value in the process environment as a duration
// (`base::read_lenient`: its default when unset or not a positive count).
rt::Duration env_millis(const base::LenientSetting& setting);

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
