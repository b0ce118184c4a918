/*
 * Loads every stored provider record on each lookup and returns the first whose id matches
 * exactly; a failed load returns nothing.
 */
#include "server/daemon/catalog.h"

namespace jov::server::daemon {

std::optional<core::ProviderRecord> StoreProviderCatalog::provider(std::string_view id) const {
  auto records = store_->load_providers();
  if (!records) return std::nullopt;
  for (core::ProviderRecord& record : *records) {
    if (record.id.str() == id) return std::move(record);
  }
  return std::nullopt;
}

}  // namespace jov::server::daemon
