#include "server/requests/command_queue.h"

#include "rt/timeout.h"

namespace jov::server::requests {

ApiErrorResponse queue_refused(QueueRefusal why) {
  if (why == QueueRefusal::closed) {
    return ApiErrorResponse::make(http::Status::service_unavailable, "unavailable", "coordinator is shutting down");
  }
  ApiErrorResponse busy =
      ApiErrorResponse::make(http::Status::service_unavailable, "unavailable", "coordinator is busy: retry shortly");
  busy.error.retry_after_secs = 1;
  return busy;
}

boost::asio::awaitable<std::expected<void, ApiErrorResponse>> queue_command(const app::AppState& state,
                                                                            coordinator::AcceptedCommand command) {
  auto tx = state.commands->commands();
  if (!tx) co_return std::unexpected(queue_refused(QueueRefusal::closed));
  // A free place with nobody waiting is taken at once, without a timer.
  auto offered = tx->try_send(std::move(command));
  if (offered) co_return std::expected<void, ApiErrorResponse>{};
  if (offered.error().status == rt::SendStatus::closed) co_return std::unexpected(queue_refused(QueueRefusal::closed));
  // A send that got its place is reported so even when this handler was
  // cancelled at that moment; one cancelled first throws, having queued
  // nothing.
  auto sent = co_await rt::timeout(state.queue_wait, tx->send(std::move(offered.error().value)));
  if (!sent) co_return std::unexpected(queue_refused(QueueRefusal::busy));
  if (!*sent) co_return std::unexpected(queue_refused(QueueRefusal::closed));
  co_return std::expected<void, ApiErrorResponse>{};
}

}  // namespace jov::server::requests
