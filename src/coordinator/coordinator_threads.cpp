// Thread deletion: a direct or team thread goes with its stored rows, its
// live records, its provider sessions and its directories.
#include <utility>

#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

// Refuses an unknown thread, or one with a running turn in `active`, as busy; otherwise returns a
// copy of its record.
std::expected<core::ThreadRecord, Refusal> CoordinatorImpl::check_thread_deletion(
    const core::ThreadId& thread_id) const {
  const core::ThreadRecord* found = find_thread(thread_id);
  if (found == nullptr) return std::unexpected(Refusal::of(thread_id, core::CoreError::unknown_thread(thread_id)));
  if (active.contains(thread_id))
    return std::unexpected(Refusal::of(thread_id, core::CoreError::thread_busy(thread_id)));
  return *found;
}

boost::asio::awaitable<void> CoordinatorImpl::delete_thread(core::ThreadId thread_id) {
  auto checked = check_thread_deletion(thread_id);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  // A value copy, so `remove_thread_files` still has the record after `forget_thread` has dropped
  // the live one.
  const core::ThreadRecord record = std::move(*checked);
  // The stored rows go first: if that fails, the function returns before any live state, session
  // or file is touched.
  if (auto deleted = store->delete_thread(thread_id); !deleted) {
    co_await emit_error(thread_id, deleted.error().to_string());
    co_return;
  }
  forget_thread(thread_id);
  co_await shutdown_thread_sessions(thread_id);
  remove_thread_files(record);
  // Only a deletion that got this far is announced to the other bots.
  core::CrossBotEvent event = core::cross_bot_event::ThreadDeleted{std::move(thread_id)};
  co_await emit_cross_bot(std::move(event));
}

}  // namespace jov::coordinator
