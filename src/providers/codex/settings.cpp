#include "providers/codex/settings.h"

#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "providers/codex/client.h"
#include "providers/codex/protocol.h"

namespace jov::providers::codex {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

}  // namespace

rt::Duration positive_millis(const char* name, rt::Duration fallback) {
  auto raw = env_text(name);
  if (!raw) return fallback;
  std::string text = base::trim_unicode(*raw);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return fallback;
    value = value * 10 + d;
  }
  if (value == 0) return fallback;
  return rt::saturating_millis(value);
}

std::expected<CodexSettings, core::ProviderError> CodexSettings::from_agent(const core::AgentRecord& agent) {
  const auto* config = std::get_if<core::AgentConfig::Codex>(&agent.config.value);
  if (config == nullptr) {
    return std::unexpected(core::ProviderError::unavailable(
        fmt::format("agent {} ({}) is not a Codex agent", agent.id, core::debug(agent.kind))));
  }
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
  s.args = {"app-server", "--stdio"};
  s.cwd = config->cwd;
  s.approval_policy = config->approval_policy.value_or("on-request");
  s.sandbox = config->sandbox.value_or("workspace-write");
  s.model = config->model;
  if (config->reasoning) s.reasoning = config->reasoning->text();
  s.turn_idle = positive_millis("JOV_CODEX_TURN_IDLE_MS", std::chrono::seconds(900));
  s.quiet_notice = positive_millis("JOV_CODEX_QUIET_NOTICE_MS", std::chrono::seconds(60));
  s.quiet_tick = positive_millis("JOV_CODEX_QUIET_TICK_MS", std::chrono::seconds(15));
  s.write_deadline = positive_millis("JOV_CODEX_WRITE_DEADLINE_MS", kWriteTimeout);
  s.request_timeout = positive_millis("JOV_CODEX_REQUEST_TIMEOUT_MS", kDefaultRequestTimeout);
  return s;
}

json::Value CodexSettings::thread_start_params() const {
  return codex::thread_start_params(model, base::lossy_utf8(cwd.native()), approval_policy, sandbox, ephemeral);
}

}  // namespace jov::providers::codex
