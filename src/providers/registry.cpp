/*
 * Turns an agent record into what its kind factory is given. resolve leaves an agent's own
 * configuration as it is, apart from an absolute cwd; a managed one is looked up in the catalog,
 * checked against the provider's model and stored kind, and merged into a Codex, ACP or fake
 * configuration. spawn resolves, applies the result to a copy of the record and hands it to the
 * matching factory. Every refusal drops the event sender before returning.
 */
#include "providers/registry.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "core/rules/workspace.h"

namespace jov::providers {

namespace asio = boost::asio;
using SpawnResult = std::expected<std::unique_ptr<core::Provider>, core::ProviderError>;

// A fresh record rather than a copy of `agent`: only these four fields carry over, and any other
// field of AgentRecord starts at its default.
core::AgentRecord ResolvedAgent::apply(const core::AgentRecord& agent) const {
  core::AgentRecord out;
  out.id = agent.id;
  out.name = agent.name;
  out.pinned = agent.pinned;
  out.archived_at_ms = agent.archived_at_ms;
  out.kind = kind;
  out.config = config;
  return out;
}

Registry::Registry(std::shared_ptr<const ProviderCatalog> catalog, std::shared_ptr<core::ProviderFactory> codex,
                   std::shared_ptr<core::ProviderFactory> acp, std::shared_ptr<core::ProviderFactory> fake)
    : catalog_(std::move(catalog)), codex_(std::move(codex)), acp_(std::move(acp)), fake_(std::move(fake)) {}

namespace {

// Fake configurations are left unchanged; any other alternative has its cwd replaced by
// core::absolute_path of it.
void make_cwd_absolute(core::AgentConfig& config) {
  if (std::holds_alternative<core::AgentConfig::Fake>(config.value)) return;
  config.set_cwd(core::absolute_path(config.cwd()));
}

// The trailing return covers a value outside the enumerators, mapping it to fake like the last
// case.
core::AgentKind agent_kind(core::ProviderKind kind) {
  switch (kind) {
    case core::ProviderKind::codex:
      return core::AgentKind::codex;
    case core::ProviderKind::acp:
      return core::AgentKind::acp;
    case core::ProviderKind::fake:
      return core::AgentKind::fake;
  }
  return core::AgentKind::fake;
}

// The agent's own setting wins over the provider's: a empty and b "on-request" gives "on-request";
// a set gives a whatever b holds.
template <class T>
std::optional<T> first_set(const std::optional<T>& a, const std::optional<T>& b) {
  return a ? a : b;
}

}  // namespace

std::expected<ResolvedAgent, core::ProviderError> Registry::resolve(const core::AgentRecord& agent) const {
  // Only a Managed configuration goes through the catalog; every other alternative keeps the kind
  // stored in the agent record.
  const auto* managed = std::get_if<core::AgentConfig::Managed>(&agent.config.value);
  if (managed == nullptr) {
    ResolvedAgent own{agent.config, agent.kind};
    make_cwd_absolute(own.config);
    return own;
  }

  std::optional<core::ProviderRecord> provider = catalog_->provider(managed->provider_id.str());
  if (!provider) {
    return std::unexpected(core::ProviderError::unavailable(
        fmt::format("agent {} names provider {}, which is not configured", agent.id, managed->provider_id)));
  }
  const core::ModelOption* model = provider->model(managed->model);
  // Refuses only when all four hold: a level was picked, the provider knows the model, the model
  // lists its levels, and the pick is not among them. An unknown model or an empty list lets any
  // level through.
  if (managed->reasoning && model != nullptr && !model->supported_reasoning.empty() &&
      !model->supports(*managed->reasoning)) {
    return std::unexpected(
        core::ProviderError::unavailable(fmt::format("model {} does not support thinking {} (provider {})", model->id,
                                                     managed->reasoning->text(), provider->label)));
  }
  if (!core::config_matches(provider->kind, provider->config)) {
    // The diagnostic form redacts environment values.
    return std::unexpected(
        core::ProviderError::unavailable(fmt::format("provider {} is {} but stores {}", provider->label,
                                                     core::debug(provider->kind), core::debug(provider->config))));
  }

  ResolvedAgent out;
  // The kind comes from the provider record, not from agent.kind.
  out.kind = agent_kind(provider->kind);
  std::visit(base::Overloaded{
                 [&](const core::ProviderConfig::Codex& p) {
                   core::AgentConfig::Codex c;
                   c.model = managed->model;
                   c.cwd = managed->cwd;
                   c.approval_policy = first_set(managed->approval_policy, p.approval_policy);
                   c.sandbox = first_set(managed->sandbox, p.sandbox);
                   c.reasoning = managed->reasoning;
                   // The command always comes from the provider; the agent supplies model, cwd and
                   // reasoning.
                   c.command = p.command;
                   out.config.value = std::move(c);
                 },
                 [&](const core::ProviderConfig::Acp& p) {
                   core::AgentConfig::Acp c;
                   c.command = p.command;
                   c.args = p.args;
                   c.env = p.env;
                   c.cwd = managed->cwd;
                   c.reasoning = managed->reasoning;
                   out.config.value = std::move(c);
                 },
                 [&](const core::ProviderConfig::Fake& p) {
                   // The managed agent's model is not used here: the provider's default model, or
                   // "deterministic" when it has none.
                   out.config.value = core::AgentConfig::Fake{p.default_model.value_or("deterministic")};
                 },
             },
             provider->config.value);
  // Done after the merge so a relative cwd taken from the managed configuration also becomes
  // absolute.
  make_cwd_absolute(out.config);
  return out;
}

asio::awaitable<SpawnResult> Registry::spawn(const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) {
  auto resolved = resolve(agent);
  if (!resolved) {
    // Dropping the sender closes the session's event queue.
    { rt::Sender<core::ProviderEvent> gone(std::move(events)); }
    co_return std::unexpected(std::move(resolved.error()));
  }
  const core::AgentRecord applied = resolved->apply(agent);
  // Starts at fake_ so a kind outside the switch still has a factory.
  core::ProviderFactory* factory = fake_.get();
  switch (applied.kind) {
    case core::AgentKind::codex:
      factory = codex_.get();
      break;
    case core::AgentKind::acp:
      factory = acp_.get();
      break;
    case core::AgentKind::fake:
      factory = fake_.get();
      break;
  }
  // The factory's own errors come back unchanged.
  co_return co_await factory->spawn(applied, std::move(events));
}

asio::awaitable<SpawnResult> UnavailableFactory::spawn(const core::AgentRecord&,
                                                       rt::Sender<core::ProviderEvent> events) {
  { rt::Sender<core::ProviderEvent> gone(std::move(events)); }
  co_return std::unexpected(core::ProviderError::unavailable(text_));
}

}  // namespace jov::providers
