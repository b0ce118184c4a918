#include <atomic>
#include <cstddef>
#include <string>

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
// largest snapshot resident for good. Declared first in the rendering so that
// it runs after every other local is destroyed (the answer's text, moved out,
// is freed later, on its own mapping).
struct ReleaseFreeMemoryAtExit {
  ReleaseFreeMemoryAtExit() = default;
  ReleaseFreeMemoryAtExit(const ReleaseFreeMemoryAtExit&) = delete;
  ReleaseFreeMemoryAtExit& operator=(const ReleaseFreeMemoryAtExit&) = delete;
  ~ReleaseFreeMemoryAtExit() { base::release_free_memory(); }
};

// The size of the last snapshot rendered in this process; only a hint for
// the next one's room.
std::atomic<std::size_t> last_snapshot_bytes{0};

// Reads and renders the whole workspace; blocking, and the larger the
// workspace the longer (most of a second at 100,000 messages).
http::Response render_snapshot(const AppState& state, std::uint64_t seq, const proto::ids::UserId& user) {
  const ReleaseFreeMemoryAtExit release;
  auto snap = support::snapshot(state);
  if (!snap) return snap.error().to_response();
  auto viewer = state.store->load_viewer_state(user);
  if (!viewer) return ApiErrorResponse::internal(viewer.error().to_string()).to_response();

  proto::wire::SnapshotResponse body;
  body.seq = seq;
  body.server_id = state.server_id;
  body.snapshot = std::move(*snap);
  body.viewer_state = std::move(*viewer);
  json::Writer writer;
  // A workspace changes little between two snapshots: room for the last
  // one's size and a little more spares the copies of a growing text.
  const std::size_t last = last_snapshot_bytes.load(std::memory_order_relaxed);
  writer.reserve(last + last / 16);
  write_json(writer, body);
  if (writer.failed()) return ApiErrorResponse::internal(writer.error()).to_response();
  std::string text = writer.take();
  last_snapshot_bytes.store(text.size(), std::memory_order_relaxed);
  return http::Response::json(http::Status::ok, std::move(text));
}

}  // namespace

boost::asio::awaitable<http::Response> snapshot(SharedState state, const http::Request& req) {
  // First, so that every event numbered after it is newer than what follows.
  const std::uint64_t seq = state->hub->current_seq();
  const auth::Principal* caller = principal_of(req);
  if (caller == nullptr && state->auth_required) {
    co_return auth_error(auth::AuthError{auth::AuthError::Kind::unauthenticated, {}}).to_response();
  }
  proto::ids::UserId user = caller ? proto::ids::UserId(caller->user_id) : state->local_user;
  // Off the runtime's threads, which carry every other request and the
  // event streams meanwhile.
  if (state->blocking == nullptr) co_return render_snapshot(*state, seq, user);
  auto job = [state, seq, user = std::move(user)] { return render_snapshot(*state, seq, user); };
  co_return co_await state->blocking->run(std::move(job));
}

}  // namespace jov::server::app
