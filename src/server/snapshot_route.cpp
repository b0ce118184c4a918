#include "base/memory.h"
#include "json/write.h"
#include "proto/wire.h"
#include "server/api_error.h"
#include "server/auth_middleware.h"
#include "server/routes.h"
#include "server/support.h"

namespace jov::server::app {

namespace {

// The whole workspace is read into records for one answer; once they are
// gone their pages go back to the system, or a daemon keeps the peak of its
// largest snapshot resident for good. Declared first in the handler so that
// it runs after every other local is destroyed.
struct ReleaseFreeMemoryAtExit {
  ReleaseFreeMemoryAtExit() = default;
  ReleaseFreeMemoryAtExit(const ReleaseFreeMemoryAtExit&) = delete;
  ReleaseFreeMemoryAtExit& operator=(const ReleaseFreeMemoryAtExit&) = delete;
  ~ReleaseFreeMemoryAtExit() { base::release_free_memory(); }
};

}  // namespace

boost::asio::awaitable<http::Response> snapshot(SharedState state, const http::Request& req) {
  const ReleaseFreeMemoryAtExit release;
  // First, so that every event numbered after it is newer than what follows.
  const std::uint64_t seq = state->hub->current_seq();
  const auth::Principal* caller = principal_of(req);
  if (caller == nullptr && state->auth_required) {
    co_return auth_error(auth::AuthError{auth::AuthError::Kind::unauthenticated, {}}).to_response();
  }
  const proto::ids::UserId user = caller ? proto::ids::UserId(caller->user_id) : state->local_user;
  auto snap = support::snapshot(*state);
  if (!snap) co_return snap.error().to_response();
  auto viewer = state->store->load_viewer_state(user);
  if (!viewer) co_return ApiErrorResponse::internal(viewer.error().to_string()).to_response();

  proto::wire::SnapshotResponse body;
  body.seq = seq;
  body.server_id = state->server_id;
  body.snapshot = std::move(*snap);
  body.viewer_state = std::move(*viewer);
  auto text = json::try_to_text(body);
  if (!text) co_return ApiErrorResponse::internal(text.error()).to_response();
  co_return http::Response::json(http::Status::ok, std::move(*text));
}

}  // namespace jov::server::app
