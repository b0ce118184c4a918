// Provider commands: save a whole provider record (keeping exactly one
// default when the default changes) and delete a provider no agent uses.
// Refusals are published without a thread.
//
// Saving is not atomic across records: a demoted former default is saved and
// published on its own before the new record, and a failure stops the
// command where it is. The live list follows each record's own successful
// save, so it always equals what the store holds.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "core/clock.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

std::expected<std::string, Refusal> CoordinatorImpl::check_provider_label(const core::ProviderRecord& record) const {
  std::string label = base::trim_unicode(record.label);
  if (label.empty())
    return std::unexpected(
        Refusal::of(std::nullopt, core::CoreError::invalid_input("provider name must not be empty")));
  return label;
}

boost::asio::awaitable<void> CoordinatorImpl::upsert_provider(core::ProviderRecord record) {
  auto label = check_provider_label(record);
  if (!label) {
    co_await refuse(std::move(label.error()));
    co_return;
  }
  record.label = std::move(*label);
  const std::uint64_t now = core::now_ms();
  // Strictly later than the stored stamp, even within one millisecond: the
  // route that sent the change waits for a newer stamp to see it applied.
  const core::ProviderRecord* stored = providers.find(record.id);
  record.updated_at_ms = stored != nullptr ? std::max(now, stored->updated_at_ms + 1) : now;
  if (record.created_at_ms == 0) record.created_at_ms = now;

  std::vector<core::ProviderRecord> demoted;
  if (record.is_default || providers.empty()) {
    record.is_default = true;
    for (const core::ProviderRecord& p : providers) {
      if (p.id != record.id && p.is_default) {
        demoted.push_back(p);
        demoted.back().is_default = false;
      }
    }
  }
  for (core::ProviderRecord& former : demoted) {
    if (auto saved = store->save_provider(former); !saved) {
      co_await emit_error(std::nullopt, saved.error().to_string());
      co_return;
    }
    if (core::ProviderRecord* p = providers.find(former.id)) p->is_default = false;
    core::CrossBotEvent event = core::cross_bot_event::ProviderUpdated{std::move(former)};
    co_await emit_cross_bot(std::move(event));
  }

  if (auto saved = store->save_provider(record); !saved) {
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  providers.upsert(record);
  core::CrossBotEvent event = core::cross_bot_event::ProviderUpdated{std::move(record)};
  co_await emit_cross_bot(std::move(event));
}

std::expected<void, Refusal> CoordinatorImpl::check_provider_unused(const core::ProviderId& provider_id) const {
  std::vector<std::string> users;
  for (const core::AgentRecord& a : agents) {
    const auto* managed = std::get_if<core::ManagedAgent>(&a.config.value);
    if (managed != nullptr && managed->provider_id == provider_id) users.push_back(a.name);
  }
  if (users.empty()) return {};
  return std::unexpected(
      Refusal{std::nullopt, fmt::format("conflict: provider is still used by {} — move {} to another provider first",
                                        fmt::join(users, ", "), users.size() == 1 ? "this agent" : "these agents")});
}

boost::asio::awaitable<void> CoordinatorImpl::delete_provider(core::ProviderId provider_id) {
  if (auto unused = check_provider_unused(provider_id); !unused) {
    co_await refuse(std::move(unused.error()));
    co_return;
  }
  if (auto deleted = store->delete_provider(provider_id); !deleted) {
    co_await emit_error(std::nullopt, deleted.error().to_string());
    co_return;
  }
  providers.erase_if([&](const core::ProviderRecord& p) { return p.id == provider_id; });
  core::CrossBotEvent event = core::cross_bot_event::ProviderDeleted{std::move(provider_id)};
  co_await emit_cross_bot(std::move(event));
}

}  // namespace jov::coordinator
