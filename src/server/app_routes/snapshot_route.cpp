#include <atomic>
#include <cstddef>
#include <string>

#include "core/snapshot_stream.h"
#include "json/write.h"
#include "proto/snapshot_response.h"
#include "proto/wire.h"
#include "server/api_error.h"
#include "server/requests/caller.h"
#include "server/app_routes/routes.h"

namespace jov::server::app_routes {

namespace {

// The size of the last snapshot rendered in this process; only a hint for
// the next one's room.
std::atomic<std::size_t> last_snapshot_bytes{0};

// Reads and renders the whole workspace as `user` sees it; blocking, and the
// larger the workspace the longer. The store writes the records into the
// answer's text as it reads their rows, so the text is the one large block a
// snapshot takes (on a mapping of its own, handed back once every answer
// sharing it is sent).
http::Response render_snapshot(const app::AppState& state, const proto::ids::UserId& user) {
  // First, so that every event numbered after it is newer than what follows.
  const std::uint64_t seq = state.hub->current_seq();
  auto viewer = state.store->load_viewer_state(user);
  if (!viewer) return ApiErrorResponse::internal(viewer.error().to_string()).to_response();

  proto::wire::SnapshotResponse head;
  head.seq = seq;
  head.server_id = state.server_id;
  head.viewer_state = std::move(*viewer);
  json::Writer writer;
  // A workspace changes little between two snapshots: room for the last
  // one's size and a little more spares the copies of a growing text.
  const std::size_t last = last_snapshot_bytes.load(std::memory_order_relaxed);
  writer.reserve(last + last / 16);
  // A store that can write the workspace from its rows does so as it reads
  // them; any other (the tests' doubles) has its snapshot loaded whole.
  auto* rows = dynamic_cast<core::SnapshotSource*>(state.store.get());
  core::StoreResult<void> read;
  proto::wire::write_json_streamed(writer, head, [&](json::Writer& w) {
    if (rows != nullptr) {
      read = rows->write_snapshot(w);
    } else if (auto whole = state.store->load_snapshot()) {
      write_json(w, *whole);
    } else {
      read = std::unexpected(std::move(whole.error()));
    }
    return read.has_value();
  });
  if (!read) return ApiErrorResponse::internal(read.error().to_string()).to_response();
  if (writer.failed()) return ApiErrorResponse::internal(writer.error()).to_response();
  auto text = std::make_shared<const std::string>(writer.take());
  last_snapshot_bytes.store(text->size(), std::memory_order_relaxed);
  return http::Response::json(http::Status::ok, std::move(text));
}

}  // namespace

boost::asio::awaitable<http::Response> snapshot(app::SharedState state, const http::Request& req) {
  const auth::Principal* caller = requests::principal_of(req);
  if (caller == nullptr && state->auth_required) {
    co_return requests::auth_error(auth::AuthError{auth::AuthError::Kind::unauthenticated, {}}).to_response();
  }
  proto::ids::UserId user = caller ? proto::ids::UserId(caller->user_id) : state->local_user;
  std::string key = user.str();
  // Off the runtime's threads, which carry every other request and the
  // event streams meanwhile; one rendering at a time per user, shared by
  // the requests that came while the one before it was under way.
  auto render = [state, user = std::move(user)] { return render_snapshot(*state, user); };
  co_return co_await state->snapshots->get(std::move(key), state->blocking, std::move(render));
}

}  // namespace jov::server::app_routes
