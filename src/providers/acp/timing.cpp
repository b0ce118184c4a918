/*
 * Turns the timing environment variables and an agent's configuration into per-session values, and
 * formats durations for notices in whole seconds.
 */
#include "providers/acp/timing.h"

#include <fmt/format.h>

#include "base/text.h"

namespace jov::providers::acp {

rt::Duration env_millis(const base::LenientSetting& setting) {
  // When the variable is unset or not a positive count, the lenient read gives the setting's
  // default; saturating_millis then turns that count into a duration.
  return rt::saturating_millis(base::read_lenient(setting, base::env_value(setting.name)).value);
}

AcpTiming AcpTiming::from_env() {
  AcpTiming t;
  t.turn_idle = env_millis(kTurnIdleSetting);
  t.quiet_notice = env_millis(kQuietNoticeSetting);
  t.quiet_tick = env_millis(kQuietTickSetting);
  t.write_deadline = env_millis(kWriteDeadlineSetting);
  return t;
}

AcpSessionSettings AcpSessionSettings::from_config(const core::AgentConfig& config) {
  AcpSessionSettings s;
  const auto* acp = std::get_if<core::AgentConfig::Acp>(&config.value);
  // A configuration of any other kind leaves both model and thought level empty.
  if (acp == nullptr) return s;
  if (auto model = config.model()) s.model = std::string(*model);
  if (acp->reasoning) s.thought_level = acp->reasoning->text();
  return s;
}

std::string format_quiet_duration(rt::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Negative durations show as "0s". For 125 s: s / 60 = 2 and s % 60 = 5, zero-padded to give "2m
  // 05s".
  if (s < 60) return fmt::format("{}s", s < 0 ? 0 : s);
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}

std::uint64_t whole_millis(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A negative duration gives 0 rather than wrapping in the unsigned cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace jov::providers::acp
