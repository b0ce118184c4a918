/*
 * Starts a candidate ACP command, probes it for its session configuration, turns the probe into a
 * CheckOutcome, and maps the agent's config options to model options. Each failure lands in
 * out.error with ok left false. On success the agent name falls back to the command, and the
 * thought levels are derived from the models.
 */
#include "providers/acp/check.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "providers/agent_program.h"

namespace jov::providers::acp {

namespace asio = boost::asio;

std::vector<core::ModelOption> acp_models(const std::vector<AcpConfigOption>& options) {
  // Levels from every thought-level option are pooled into one list before any model is built, so
  // each model gets all of them.
  std::vector<core::ReasoningEffort> levels;
  for (const auto& o : options) {
    if (o.category != AcpConfigCategory::thought_level) continue;
    for (const auto& [value, name] : o.options) {
      // A name that is empty after Unicode trimming falls back to the value; for example, value
      // "HIGH" with name " " gives level "high".
      const std::string& text = base::trim_unicode(name).empty() ? value : name;
      levels.push_back(core::ReasoningEffort::create(base::ascii_lowercase(text)));
    }
  }
  std::vector<core::ModelOption> models;
  for (const auto& o : options) {
    if (o.category != AcpConfigCategory::model) continue;
    for (const auto& [value, name] : o.options) {
      core::ModelOption m = core::ModelOption::create(value, name);
      m.description = o.description.value_or("");
      m.supported_reasoning = levels;
      // Only the model whose value equals its option's current value gets a default, and only when
      // at least one level exists.
      if (!levels.empty() && o.current_value == value) m.default_reasoning = levels.front();
      models.push_back(std::move(m));
    }
  }
  return models;
}

asio::awaitable<CheckOutcome> check_acp(std::string command, std::vector<std::string> args,
                                        std::map<std::string, std::string> env, ProbeLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  // Falls back to /tmp when the system cannot name a temporary directory.
  if (ec) dir = "/tmp";
  CheckOutcome out;
  auto child = co_await start_agent_program(ex, command, args, dir, env_pairs(env));
  if (!child) {
    out.error = fmt::format("could not start {}: {}", command, child.error().message());
    co_return out;
  }
  auto probe = co_await probe_session_config_options(std::move(*child), dir, limits);
  if (!probe) {
    out.error = std::move(probe.error());
    co_return out;
  }
  out.ok = true;
  out.protocol_version = probe->protocol_version;
  out.agent_name = probe->agent_name ? *probe->agent_name : command;
  out.agent_version = probe->agent_version;
  out.capabilities = std::move(probe->capabilities);
  out.models = acp_models(probe->config_options);
  out.thought_levels = checks::levels_of(out.models);
  co_return out;
}

}  // namespace jov::providers::acp
