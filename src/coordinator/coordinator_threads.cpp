// Thread deletion: a direct or team thread goes with its stored rows, its
// live records, its provider sessions and its directories.
#include <utility>

#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

boost::asio::awaitable<void> CoordinatorImpl::delete_thread(core::ThreadId thread_id) {
  const core::ThreadRecord* found = find_thread(thread_id);
  if (found == nullptr) {
    co_await emit_error(thread_id, core::CoreError::unknown_thread(thread_id).to_string());
    co_return;
  }
  if (active.contains(thread_id)) {
    co_await emit_error(thread_id, core::CoreError::thread_busy(thread_id).to_string());
    co_return;
  }
  const core::ThreadRecord record = *found;
  if (auto deleted = store->delete_thread(thread_id); !deleted) {
    co_await emit_error(thread_id, deleted.error().to_string());
    co_return;
  }
  forget_thread(thread_id);
  co_await shutdown_thread_sessions(thread_id);
  remove_thread_files(record);
  core::CrossBotEvent event = core::cross_bot_event::ThreadDeleted{std::move(thread_id)};
  co_await emit_cross_bot(std::move(event));
}

}  // namespace jov::coordinator
