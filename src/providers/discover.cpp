/*
 * Lists the models that one provider record offers. Fake providers answer at once, a codex config
 * is probed through the codex probe, and an ACP config is probed by spawning its command in the
 * temp directory and reading the session config options it reports. Probe timeouts come from
 * ProbeTimeouts, whose defaults environment variables may override. If the record's kind and
 * config alternative do not match, or the kind is any other, the result is an error string naming
 * the kind.
 */
#include "providers/discover.h"

#include <cstdlib>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "providers/acp/check.h"
#include "providers/codex/client.h"
#include "providers/codex/probe.h"
#include "providers/discovery.h"
#include "providers/process.h"
#include "providers/acp/timing.h"
#include "rt/timeout.h"

namespace jov::providers::discovery {

namespace asio = boost::asio;
using Models = std::vector<core::ModelOption>;
using Found = std::expected<Models, std::string>;

namespace {

// Leaves `out` unchanged when the variable is unset, is not valid UTF-8, or parse_timing_ms
// rejects it; only a parsed millisecond count replaces the default, converted through
// saturating_millis.
void read_env(const char* name, rt::Duration& out) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return;
  if (auto ms = acp::parse_timing_ms(raw)) out = rt::saturating_millis(*ms);
}

// The program is chosen in this order: the configured command, then JOV_CODEX_BIN when it is set
// and valid UTF-8, then the bare name "codex".
std::string codex_discovery_program(const core::ProviderConfig::Codex& config) {
  if (config.command) return *config.command;
  const char* env = std::getenv("JOV_CODEX_BIN");
  if (env != nullptr && base::is_valid_utf8(env)) return env;
  return "codex";
}

// Only the probe's model list is kept; a probe error string is passed through unchanged.
asio::awaitable<Found> discover_codex(const core::ProviderConfig::Codex& config, rt::Duration timeout) {
  auto op = codex::codex_probe(codex_discovery_program(config), codex::codex_probe_dir(), "jov-discovery", timeout);
  auto probe = co_await std::move(op);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  co_return std::move(probe->models);
}

// A missing-file error gets a hint, so a command "foo" that is not found reads "spawning foo: {os
// text} — is `foo` on the server's PATH? …"; every other error gives only "spawning {command}: {os
// text}".
std::string spawn_failure(const std::string& command, const std::error_code& ec) {
  const std::string why = codex::os_error_text(ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return fmt::format(
        "spawning {0}: {1} — is `{0}` on the server's PATH? A desktop launch does not see your shell's PATH; use "
        "the command's full path in the provider settings.",
        command, why);
  }
  return fmt::format("spawning {}: {}", command, why);
}

// The same temp directory is the child's working directory and the probe's directory. A spawn
// failure becomes spawn_failure text, a probe error passes through, and on success the models are
// derived from the reported config options.
asio::awaitable<Found> discover_acp(const core::ProviderConfig::Acp& config, acp::ProbeLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  const std::filesystem::path dir = temp_dir();
  auto child = ChildProcess::spawn_with_env(ex, config.command, config.args, dir, env_pairs(config.env));
  if (!child) co_return std::unexpected(spawn_failure(config.command, child.error()));
  auto op = acp::probe_session_config_options(std::move(*child), dir, limits);
  auto probe = co_await std::move(op);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  co_return acp::acp_models(probe->config_options);
}

}  // namespace

// Each of the three variables overrides one field of a default-built ProbeTimeouts; an unset or
// unreadable variable keeps that field's default.
ProbeTimeouts ProbeTimeouts::from_env() {
  ProbeTimeouts t;
  read_env("JOV_CODEX_PROBE_REQUEST_MS", t.codex_request);
  read_env("JOV_ACP_PROBE_REQUEST_MS", t.acp.request);
  read_env("JOV_ACP_PROBE_TOTAL_MS", t.acp.total);
  return t;
}

// Never fails: if temp_directory_path reports an error, the fixed path "/tmp" is returned instead.
std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return dir;
}

// Fake is checked first and ignores the config. For codex and ACP, the kind and the config
// alternative must agree, so a codex kind holding an ACP config falls through to the error. The
// record is taken by value, so the config pointers stay valid across each co_await.
asio::awaitable<Found> discover(core::ProviderRecord record, ProbeTimeouts timeouts) {
  if (record.kind == core::ProviderKind::fake) co_return fake_models();
  const auto* codex = std::get_if<core::ProviderConfig::Codex>(&record.config.value);
  if (record.kind == core::ProviderKind::codex && codex != nullptr) {
    auto op = discover_codex(*codex, timeouts.codex_request);
    co_return co_await std::move(op);
  }
  const auto* acp = std::get_if<core::ProviderConfig::Acp>(&record.config.value);
  if (record.kind == core::ProviderKind::acp && acp != nullptr) {
    auto op = discover_acp(*acp, timeouts.acp);
    co_return co_await std::move(op);
  }
  co_return std::unexpected(fmt::format("provider kind {} cannot list models", core::debug(record.kind)));
}

}  // namespace jov::providers::discovery
