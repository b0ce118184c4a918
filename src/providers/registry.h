// The provider registry: the ProviderFactory of the real provider choice.
//
// For every session the coordinator needs, the registry turns the agent
// record into its effective settings (`resolve`), writes them into a copy of
// the record (`ResolvedAgent::apply`) and hands that copy to the factory of
// its kind: Codex, ACP or fake. An agent either carries its own complete
// configuration ("codex", "acp", "fake") or is managed: it names a stored
// provider record and picks a model and a reasoning level there, and the
// registry combines the two, refusing what the provider does not support.
//
// State: none of its own. The provider record is read through the catalog on
// every spawn (no cache), so an edited or deleted provider is seen by the
// next session. The kind factories are given by the daemon, which owns what
// they start.
//
// Failure: every refusal is ProviderError::Unavailable (texts in registry.cpp);
// errors of the kind factories pass through unchanged. After a refusal the
// event sender has been dropped and nothing was started.
//
// Threads: spawn and resolve may run on several tasks at once; the registry
// is read-only after construction and the catalog must be thread-safe.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/agent.h"
#include "core/error.h"
#include "core/provider.h"
#include "core/provider_record.h"

namespace jov::providers {

// Where the registry finds a managed agent's provider record.
class ProviderCatalog {
 public:
  virtual ~ProviderCatalog() = default;
  // The record with exactly this id, or none (also when it cannot be read).
  virtual std::optional<core::ProviderRecord> provider(std::string_view id) const = 0;
};

// An agent's effective runtime settings: never a managed configuration, and
// with an absolute working directory.
struct ResolvedAgent {
  core::AgentConfig config;
  core::AgentKind kind = core::AgentKind::fake;

  // A copy of `agent` (id, name, pinned, archived_at_ms kept) with this kind
  // and configuration.
  core::AgentRecord apply(const core::AgentRecord& agent) const;
};

class Registry final : public core::ProviderFactory {
 public:
  Registry(std::shared_ptr<const ProviderCatalog> catalog, std::shared_ptr<core::ProviderFactory> codex,
           std::shared_ptr<core::ProviderFactory> acp, std::shared_ptr<core::ProviderFactory> fake);

  std::expected<ResolvedAgent, core::ProviderError> resolve(const core::AgentRecord& agent) const;

  // resolve, apply, then the kind's factory with the applied record.
  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override;

 private:
  std::shared_ptr<const ProviderCatalog> catalog_;
  std::shared_ptr<core::ProviderFactory> codex_;
  std::shared_ptr<core::ProviderFactory> acp_;
  std::shared_ptr<core::ProviderFactory> fake_;
};

// A factory that refuses every spawn with Unavailable and the given text: it
// stands in for a session kind this build does not include.
class UnavailableFactory final : public core::ProviderFactory {
 public:
  explicit UnavailableFactory(std::string text) : text_(std::move(text)) {}
  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override;

 private:
  std::string text_;
};

}  // namespace jov::providers
