/*
 * Supplies the default provider records and writes them into a store that has none. seed_providers
 * builds two records: a default one with fixed approval and sandbox settings and its model list,
 * and a development fake provider. The model lists come from providers::discovery when that header
 * is available, and otherwise from the local functions of the same names. seed_if_empty saves the
 * records only when the providers load successfully and the list is empty.
 */
#include "server/seeding.h"

#include "core/model.h"

#if __has_include("providers/discovery.h")
#include "providers/discovery.h"
namespace jov::server::providers {
namespace discovery = ::jov::providers::discovery;
}  // namespace jov::server::providers
#else
// TEMPORARY until the provider discovery module lands: the same two lists.
namespace jov::server::providers::discovery {
inline std::vector<core::ModelOption> fake_models() {
  std::vector<core::ModelOption> out;
  // Each id also serves as its label, and both options share one description.
  for (const char* id : {"deterministic", "echo"}) {
    core::ModelOption m = core::ModelOption::create(id, id);
    m.description = "Deterministic local provider (no model calls)";
    out.push_back(std::move(m));
  }
  return out;
}
inline std::vector<core::ModelOption> seed_codex_models() {
  std::vector<core::ModelOption> out;
  // Each tuple unpacks into an id, a display label and a description.
  for (auto [id, label, description] : {std::tuple{"gpt-5.6-luna", "Luna", "Fast live-test model"},
                                        std::tuple{"gpt-5.6", "GPT-5.6", "Default Codex model"}}) {
    core::ModelOption m = core::ModelOption::create(id, label);
    m.description = description;
    // Every option gets a default-constructed default effort and the same four supported levels,
    // in this order.
    m.default_reasoning = core::ReasoningEffort();
    for (const char* level : {"low", "medium", "high", "xhigh"}) {
      m.supported_reasoning.push_back(core::ReasoningEffort::create(level));
    }
    out.push_back(std::move(m));
  }
  return out;
}
}  // namespace jov::server::providers::discovery
#endif

namespace jov::server::providers {

std::vector<core::ProviderRecord> seed_providers() {
  core::ProviderConfig::Codex codex;
  codex.approval_policy = "on-request";
  codex.sandbox = "workspace-write";
  codex.default_reasoning = core::ReasoningEffort();
  core::ProviderRecord codex_record =
      core::ProviderRecord::create(core::ProviderKind::codex, "Codex CLI", core::ProviderConfig{codex});
  codex_record.models = discovery::seed_codex_models();
  // Only the first record is marked default; the fake one keeps whatever create gives it.
  codex_record.is_default = true;

  core::ProviderConfig::Fake fake;
  // Names one of the ids that fake_models produces.
  fake.default_model = "deterministic";
  core::ProviderRecord fake_record =
      core::ProviderRecord::create(core::ProviderKind::fake, "Fake (development)", core::ProviderConfig{fake});
  fake_record.models = discovery::fake_models();

  std::vector<core::ProviderRecord> out;
  out.push_back(std::move(codex_record));
  out.push_back(std::move(fake_record));
  return out;
}

base::Result<void> seed_if_empty(core::Store& store) {
  auto existing = store.load_providers();
  // A failed load is treated like a non-empty store: nothing is seeded and success is returned, so
  // existing providers are never overwritten.
  if (!existing || !existing->empty()) return {};
  for (const core::ProviderRecord& record : seed_providers()) {
    // Stops at the first failed save. Records already saved stay, and a later call then sees a
    // non-empty store and seeds nothing more.
    if (auto saved = store.save_provider(record); !saved) {
      return std::unexpected(base::ContextError(saved.error().to_string()));
    }
  }
  return {};
}

}  // namespace jov::server::providers
