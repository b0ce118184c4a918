/*
 * Builds one Codex session's settings from an agent record. It first rejects a record whose config
 * is not Codex or whose kind is not codex, then picks the program from the agent's command, else
 * JOV_CODEX_BIN, else "codex", and records which one chose it. It fills the approval and sandbox
 * defaults and reads each timing from the environment. thread_start_params later turns the stored
 * model, cwd, policy, sandbox and ephemeral flag into the "thread/start" params.
 */
#include "providers/codex/settings.h"

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "providers/codex/client.h"
#include "providers/codex/protocol.h"

namespace jov::providers::codex {

namespace {

// nullopt when the variable is unset or not valid UTF-8, so a JOV_CODEX_BIN that cannot be read
// falls through to "codex" on PATH.
std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

// Keeps the connection's write timeout equal to this setting's fallback, so the default deadline
// is the same whichever one is used.
static_assert(kWriteTimeout == std::chrono::milliseconds(kWriteDeadlineSetting.fallback));

rt::Duration positive_millis(const base::LenientSetting& setting) {
  // read_lenient already turns an absent or rejected value into the fallback; the count is then
  // converted to a Duration with saturation.
  return rt::saturating_millis(base::read_lenient(setting, base::env_value(setting.name)).value);
}

std::expected<CodexSettings, core::ProviderError> CodexSettings::from_agent(const core::AgentRecord& agent) {
  const auto* config = std::get_if<core::AgentConfig::Codex>(&agent.config.value);
  if (config == nullptr) {
    return std::unexpected(core::ProviderError::unavailable(
        fmt::format("agent {} ({}) is not a Codex agent", agent.id, core::debug(agent.kind))));
  }
  // Checked after the config: a Codex config on an agent of another kind is a distinct error that
  // names that kind.
  if (agent.kind != core::AgentKind::codex) {
    return std::unexpected(core::ProviderError::unavailable(
        fmt::format("agent {} is registered as {} with a Codex config", agent.id, core::debug(agent.kind))));
  }
  CodexSettings s;
  s.agent_id = agent.id.str();
  if (config->command) {
    s.program = *config->command;
    s.program_origin = "the agent's `command`";
  } else if (auto bin = env_text("JOV_CODEX_BIN")) {
    s.program = *bin;
    s.program_origin = "JOV_CODEX_BIN";
  } else {
    s.program = "codex";
    s.program_origin = "JOV_CODEX_BIN is not set; looked up on PATH";
  }
  // Fixed arguments, whichever program was chosen.
  s.args = {"app-server", "--stdio"};
  s.cwd = config->cwd;
  s.approval_policy = config->approval_policy.value_or("on-request");
  s.sandbox = config->sandbox.value_or("workspace-write");
  s.model = config->model;
  if (config->reasoning) s.reasoning = config->reasoning->text();
  s.turn_idle = positive_millis(kTurnIdleSetting);
  s.quiet_notice = positive_millis(kQuietNoticeSetting);
  s.quiet_tick = positive_millis(kQuietTickSetting);
  s.write_deadline = positive_millis(kWriteDeadlineSetting);
  s.request_timeout = positive_millis(kRequestTimeoutSetting);
  return s;
}

json::Value CodexSettings::thread_start_params() const {
  return codex::thread_start_params(model, base::lossy_utf8(cwd.native()), approval_policy, sandbox, ephemeral);
}

}  // namespace jov::providers::codex
