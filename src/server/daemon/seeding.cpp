/*
 * Builds the two built-in provider records, Codex as the default and then fake, and saves them
 * only when the store holds no provider at all.
 */
#include "server/daemon/seeding.h"

#include "core/model.h"

#include "providers/model_lists.h"

namespace jov::server::daemon {

namespace model_lists = providers::model_lists;

std::vector<core::ProviderRecord> seed_providers() {
  core::ProviderConfig::Codex codex;
  codex.approval_policy = "on-request";
  codex.sandbox = "workspace-write";
  codex.default_reasoning = core::ReasoningEffort();
  core::ProviderRecord codex_record =
      core::ProviderRecord::create(core::ProviderKind::codex, "Codex CLI", core::ProviderConfig{codex});
  codex_record.models = model_lists::seed_codex_models();
  // Codex is the only seed record marked as the default.
  codex_record.is_default = true;

  core::ProviderConfig::Fake fake;
  fake.default_model = "deterministic";
  core::ProviderRecord fake_record =
      core::ProviderRecord::create(core::ProviderKind::fake, "Fake (development)", core::ProviderConfig{fake});
  fake_record.models = model_lists::fake_models();

  std::vector<core::ProviderRecord> out;
  out.push_back(std::move(codex_record));
  out.push_back(std::move(fake_record));
  return out;
}

base::Result<void> seed_if_empty(core::Store& store) {
  auto existing = store.load_providers();
  // A load failure is not reported. The start goes on unseeded, and each later start loads and
  // checks again.
  if (!existing || !existing->empty()) return {};
  // One transaction: a start cut short leaves both or neither, and a store
  // left with neither is seeded by the next start.
  if (auto saved = store.save_providers(seed_providers()); !saved) {
    // The store's error is flattened to its text to fit the daemon's error type.
    return std::unexpected(base::ContextError(saved.error().to_string()));
  }
  return {};
}

}  // namespace jov::server::daemon
