/*
 * Reads the whole workspace snapshot from the shared store, turning a store failure into 500
 * "internal" with the error's text.
 */
#include "server/requests/support.h"

namespace jov::server::requests {

std::expected<core::WorkspaceSnapshot, ApiErrorResponse> snapshot_of(const app::AppState& state) {
  auto snap = state.store->load_snapshot();
  if (!snap) return std::unexpected(ApiErrorResponse::internal(snap.error().to_string()));
  return std::move(*snap);
}

}  // namespace jov::server::requests
