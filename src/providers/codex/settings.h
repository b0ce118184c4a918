// CodexSettings: everything one Codex session needs to know about its agent
// and its timing, built once per session from the resolved agent record.
//
// Durations from the environment (read at every spawn, so a changed value
// applies to sessions started afterwards): JOV_CODEX_TURN_IDLE_MS (silence
// after which a running turn fails, 900 s), JOV_CODEX_QUIET_NOTICE_MS
// (silence before the first quiet notice, 60 s) and JOV_CODEX_QUIET_TICK_MS
// (spacing of the further notices, 15 s), JOV_CODEX_WRITE_DEADLINE_MS
// (how long one line to the app-server may take to write, 30 s) and
// JOV_CODEX_REQUEST_TIMEOUT_MS (how long a request waits for its answer,
// 30 s), each a positive whole number of milliseconds; any other value keeps
// the default (`base::read_lenient`; the daemon warns of it once, at start). The
// program is the configuration's command, else JOV_CODEX_BIN, else "codex"
// looked up on PATH; `program_origin` says which, for the message of a
// program that cannot start. It always gets "app-server" "--stdio".
//
// A plain value; from_agent reads the environment and is thread-safe.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/number.h"
#include "core/agent.h"
#include "core/error.h"
#include "json/value.h"
#include "rt/time.h"

namespace jov::providers::codex {

// The timings above, with their defaults in milliseconds.
inline constexpr base::LenientSetting kTurnIdleSetting{"JOV_CODEX_TURN_IDLE_MS", 900'000};
inline constexpr base::LenientSetting kQuietNoticeSetting{"JOV_CODEX_QUIET_NOTICE_MS", 60'000};
inline constexpr base::LenientSetting kQuietTickSetting{"JOV_CODEX_QUIET_TICK_MS", 15'000};
inline constexpr base::LenientSetting kWriteDeadlineSetting{"JOV_CODEX_WRITE_DEADLINE_MS", 30'000};
inline constexpr base::LenientSetting kRequestTimeoutSetting{"JOV_CODEX_REQUEST_TIMEOUT_MS", 30'000};
inline constexpr std::array kEnvSettings{kTurnIdleSetting, kQuietNoticeSetting, kQuietTickSetting,
                                         kWriteDeadlineSetting, kRequestTimeoutSetting};

// The setting's value in the process environment, in milliseconds
// (`base::read_lenient`: absent, unreadable, zero or out of range gives the
// default, without a word).
rt::Duration positive_millis(const base::LenientSetting& setting);

struct CodexSettings {
  std::string agent_id;  // names the agent in log lines
  std::string program;
  // What chose the program: "the agent's `command`", "JOV_CODEX_BIN", or
  // "JOV_CODEX_BIN is not set; looked up on PATH".
  std::string program_origin;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::string approval_policy;
  std::string sandbox;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  rt::Duration request_timeout = std::chrono::seconds(30);
  rt::Duration turn_idle = std::chrono::milliseconds(kTurnIdleSetting.fallback);
  rt::Duration quiet_notice = std::chrono::milliseconds(kQuietNoticeSetting.fallback);
  rt::Duration quiet_tick = std::chrono::milliseconds(kQuietTickSetting.fallback);
  rt::Duration interrupt_grace = std::chrono::seconds(3);
  rt::Duration write_deadline = std::chrono::milliseconds(kWriteDeadlineSetting.fallback);
  bool ephemeral = true;

  // Unavailable "agent {} ({}) is not a Codex agent" for a configuration
  // other than "codex"; Unavailable "agent {} is registered as {} with a
  // Codex config" for a "codex" configuration on an agent of another kind.
  static std::expected<CodexSettings, core::ProviderError> from_agent(const core::AgentRecord& agent);

  // The params of "thread/start".
  json::Value thread_start_params() const;
};

}  // namespace jov::providers::codex
