#include "providers/acp/timing.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/number.h"
#include "base/text.h"

namespace jov::providers::acp {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void read_env(const char* name, rt::Duration& out) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return;
  if (auto ms = parse_timing_ms(raw)) out = rt::saturating_millis(*ms);
}

}  // namespace

std::optional<std::uint64_t> parse_timing_ms(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return base::parse_positive(text);
}

AcpTiming AcpTiming::from_env() {
  AcpTiming t;
  read_env("JOV_ACP_TURN_IDLE_MS", t.turn_idle);
  read_env("JOV_ACP_QUIET_NOTICE_MS", t.quiet_notice);
  read_env("JOV_ACP_QUIET_TICK_MS", t.quiet_tick);
  read_env("JOV_ACP_WRITE_DEADLINE_MS", t.write_deadline);
  return t;
}

AcpSessionSettings AcpSessionSettings::from_config(const core::AgentConfig& config) {
  AcpSessionSettings s;
  const auto* acp = std::get_if<core::AgentConfig::Acp>(&config.value);
  if (acp == nullptr) return s;
  if (auto model = config.model()) s.model = std::string(*model);
  if (acp->reasoning) s.thought_level = acp->reasoning->text();
  return s;
}

std::string format_quiet_duration(rt::Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 60) return fmt::format("{}s", s < 0 ? 0 : s);
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}

std::uint64_t whole_millis(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace jov::providers::acp
