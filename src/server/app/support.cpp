/*
 * Loads the store's workspace snapshot, turning a load failure into a 500 response that carries
 * the store error's text.
 */
#include "server/app/support.h"

namespace jov::server::app {

std::expected<core::WorkspaceSnapshot, app::ApiErrorResponse> snapshot_of(const app::AppState& state) {
  auto snap = state.store->load_snapshot();
  if (!snap) return std::unexpected(app::ApiErrorResponse::internal(snap.error().to_string()));
  return std::move(*snap);
}

}  // namespace jov::server::app
