// StoreProviderCatalog: the provider registry's view of the stored provider
// records.
//
// Every lookup loads the records afresh (no cache), so a provider created,
// edited or deleted through the routes is seen by the next session spawn. A
// store failure reads as "no such provider": the registry then reports its
// own refusal for the agent.
//
// Threads: provider() runs on the coordinator's spawn tasks; the store
// serialises its own calls.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/provider_record.h"
#include "core/store.h"
#include "providers/registry.h"

namespace jov::server::daemon {

class StoreProviderCatalog final : public providers::ProviderCatalog {
 public:
  explicit StoreProviderCatalog(std::shared_ptr<core::Store> store) : store_(std::move(store)) {}

  // The first stored record whose id has exactly these bytes.
  std::optional<core::ProviderRecord> provider(std::string_view id) const override;

 private:
  std::shared_ptr<core::Store> store_;
};

}  // namespace jov::server::daemon
