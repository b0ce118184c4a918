/*
 * Finds the models a saved provider record offers by dispatching on its kind. The fake kind gets
 * the built-in list, codex goes through codex_probe, and acp starts a child and asks it for its
 * session configuration options. Each branch yields either the list or a failure text, and a
 * failed ACP spawn becomes a message with advice about PATH. The record's kind and its config
 * variant must match, or the record is refused with a text naming the kind.
 */
#include "providers/checks/probe_models.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "providers/acp/check.h"
#include "providers/agent_program.h"
#include "providers/codex/client.h"
#include "providers/codex/probe.h"
#include "providers/model_lists.h"

namespace jov::providers::checks {

namespace asio = boost::asio;
using Models = std::vector<core::ModelOption>;
using Found = std::expected<Models, std::string>;

namespace {

std::string codex_program(const core::ProviderConfig::Codex& config) {
  // A set command wins even when it is blank, unlike check_codex's fallback. JOV_CODEX_BIN is used
  // only when it is valid UTF-8.
  if (config.command) return *config.command;
  const char* env = std::getenv("JOV_CODEX_BIN");
  if (env != nullptr && base::is_valid_utf8(env)) return env;
  return "codex";
}

asio::awaitable<Found> probe_codex(const core::ProviderConfig::Codex& config, rt::Duration timeout) {
  // The app-server is initialized as the client "jov-discovery" here, where the provider check
  // uses "jov-check".
  auto op = codex::codex_probe(codex_program(config), codex::codex_probe_dir(), "jov-discovery", timeout);
  auto probe = co_await std::move(op);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  co_return std::move(probe->models);
}

std::string spawn_failure(const std::string& command, const std::error_code& ec) {
  const std::string why = codex::os_error_text(ec);
  // Only a missing program gets the PATH hint. For example, command "my-agent" gives "spawning
  // my-agent: {os error} — is `my-agent` on the server's PATH? ...".
  if (ec == std::errc::no_such_file_or_directory) {
    return fmt::format(
        "spawning {0}: {1} — is `{0}` on the server's PATH? A desktop launch does not see your shell's PATH; use "
        "the command's full path in the provider settings.",
        command, why);
  }
  return fmt::format("spawning {}: {}", command, why);
}

asio::awaitable<Found> probe_acp(const core::ProviderConfig::Acp& config, acp::ProbeLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  const std::filesystem::path dir = temp_dir();
  // The agent runs in the temporary directory with the record's arguments and environment, and the
  // same directory is handed to the probe below.
  auto child = co_await start_agent_program(ex, config.command, config.args, dir, env_pairs(config.env));
  if (!child) co_return std::unexpected(spawn_failure(config.command, child.error()));
  // The child is moved into the probe, which owns it from here on.
  auto op = acp::probe_session_config_options(std::move(*child), dir, limits);
  auto probe = co_await std::move(op);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  // An empty option list is a success here, unlike the Codex probe, where no models is a failure.
  co_return acp::acp_models(probe->config_options);
}

}  // namespace

asio::awaitable<Found> probe_models(core::ProviderRecord record, ProbeTimeouts timeouts) {
  if (record.kind == core::ProviderKind::fake) co_return model_lists::fake_models();
  // Both the kind and the variant are checked. A codex kind holding an Acp config therefore falls
  // through to the refusal at the end.
  const auto* codex = std::get_if<core::ProviderConfig::Codex>(&record.config.value);
  if (record.kind == core::ProviderKind::codex && codex != nullptr) {
    auto op = probe_codex(*codex, timeouts.codex_request);
    co_return co_await std::move(op);
  }
  const auto* acp = std::get_if<core::ProviderConfig::Acp>(&record.config.value);
  if (record.kind == core::ProviderKind::acp && acp != nullptr) {
    auto op = probe_acp(*acp, timeouts.acp);
    co_return co_await std::move(op);
  }
  co_return std::unexpected(fmt::format("provider kind {} cannot list models", core::debug(record.kind)));
}

}  // namespace jov::providers::checks
