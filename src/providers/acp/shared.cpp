/*
 * Holds the state a session's tasks share, plus the timers that run beside a turn. Shared keeps
 * three parts, each under its own mutex: the session id with a weak handle to the connection (for
 * session/cancel), the single active turn with its activity clock and reasoning-section counter,
 * and the permissions waiting for a reply. A turn starts with begin_turn, is kept alive by
 * touch_turn and ends once through end_turn; that sets the done watch, which stops turn_watchdog
 * and cancel_deadline. turn_watchdog loops through watchdog_step and wait_for_activity, failing
 * the turn and sending session/cancel when it stays idle too long.
 */
#include "providers/acp/shared.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "providers/acp/messages.h"
#include "providers/acp/race.h"

namespace jov::providers::acp {

namespace asio = boost::asio;
namespace ev = core::provider_event;

// Waits for room in the event queue; returns false when the send does not succeed, so the caller
// can tell its event was not delivered.
asio::awaitable<bool> Shared::emit(core::ProviderEvent event) {
  rt::Sender<core::ProviderEvent> events = events_;
  auto sent = co_await events.send(std::move(event));
  co_return sent.has_value();
}

// Never waits: the event is dropped and false is returned when it cannot be sent at once, as with
// a full queue.
bool Shared::try_emit(core::ProviderEvent event) {
  rt::Sender<core::ProviderEvent> events = events_;
  return events.try_send(std::move(event)).has_value();
}

void Shared::set_session_id(std::string id) {
  std::lock_guard lock(session_mu_);
  session_id_ = std::move(id);
}

std::optional<std::string> Shared::session_id() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

void Shared::set_connection(std::weak_ptr<RpcConnection> connection) {
  std::lock_guard lock(session_mu_);
  connection_ = std::move(connection);
}

// Copies the handle and id under the lock and posts outside it, so the lock is not held during the
// write. Before an id has been set, or once the connection is gone, it returns a closed RpcError
// instead of sending.
std::expected<void, RpcError> Shared::send_cancel() const {
  std::shared_ptr<RpcConnection> connection;
  std::optional<std::string> session;
  {
    std::lock_guard lock(session_mu_);
    connection = connection_.lock();
    session = session_id_;
  }
  if (!connection || !session) {
    return std::unexpected(RpcError{RpcError::internal_error, "connection closed", {}, RpcError::Kind::closed});
  }
  return connection->post_notification("session/cancel", cancel_params(*session));
}

// Only one turn at a time: returns false and leaves the running turn alone when one is active.
// Start and last activity both begin now, with section index 0 and no section open or used. The
// activity mutex sits behind a shared_ptr because std::mutex cannot be moved, and end_turn moves
// ActiveTurn out.
bool Shared::begin_turn(const core::TurnId& turn, const core::ThreadId& thread, rt::Notifier activity,
                        rt::WatchSender<bool> done, rt::WatchReceiver<bool> done_rx) {
  std::lock_guard lock(active_mu_);
  if (active_) return false;
  const auto now = rt::Clock::now();
  active_.emplace(ActiveTurn{turn, thread, now, std::move(activity), std::move(done), std::move(done_rx),
                             std::make_shared<std::mutex>(), now, 0, false, false});
  return true;
}

// Ignored unless this turn is still the active one, so late updates from an ended turn do not
// refresh the next turn's clock. The notify wakes the watchdog's wait.
void Shared::touch_turn(const core::TurnId& turn) {
  std::lock_guard lock(active_mu_);
  if (!active_ || active_->turn_id != turn) return;
  {
    std::lock_guard inner(*active_->last_activity_mu);
    active_->last_activity = rt::Clock::now();
  }
  active_->activity.notify_one();
}

std::optional<std::pair<core::TurnId, core::ThreadId>> Shared::active_turn() const {
  std::lock_guard lock(active_mu_);
  if (!active_) return std::nullopt;
  return std::pair{active_->turn_id, active_->thread_id};
}

// quiet is the time since the last touch_turn and elapsed the time since begin_turn; nullopt once
// the turn has ended or another turn is active.
std::optional<TurnTimings> Shared::turn_timings(const core::TurnId& turn) const {
  std::lock_guard lock(active_mu_);
  if (!active_ || active_->turn_id != turn) return std::nullopt;
  const auto now = rt::Clock::now();
  std::lock_guard inner(*active_->last_activity_mu);
  return TurnTimings{now - active_->last_activity, now - active_->started_at};
}

void Shared::close_thought() {
  std::lock_guard lock(active_mu_);
  if (active_) active_->section_open = false;
}

// Returns the index of the open reasoning section, opening one if none is open. Example: the first
// call gives 0; after close_thought the next call gives 1, and further calls while that section
// stays open keep giving 1. The index stops at UINT32_MAX instead of wrapping.
std::optional<std::pair<core::TurnId, std::uint32_t>> Shared::thought_section() {
  std::lock_guard lock(active_mu_);
  if (!active_) return std::nullopt;
  if (!active_->section_open) {
    if (active_->section_used && active_->section != UINT32_MAX) ++active_->section;
    active_->section_open = true;
    active_->section_used = true;
  }
  return std::pair{active_->turn_id, active_->section};
}

std::optional<rt::WatchReceiver<bool>> Shared::turn_done_receiver(const core::TurnId& turn) const {
  std::lock_guard lock(active_mu_);
  if (!active_ || active_->turn_id != turn) return std::nullopt;
  return active_->done_rx;
}

asio::awaitable<bool> Shared::finish_turn(const core::TurnId& turn, core::TurnState state,
                                          std::optional<std::string> message, bool session_ended) {
  return end_turn(turn, state, std::move(message), session_ended, Cancel::no);
}

asio::awaitable<bool> Shared::finish_turn_and_cancel(const core::TurnId& turn, core::TurnState state,
                                                     std::optional<std::string> message) {
  return end_turn(turn, state, std::move(message), false, Cancel::yes);
}

// The turn is taken out under the lock, so when several callers race to end it only the first goes
// on; the others get false and send nothing.
asio::awaitable<bool> Shared::end_turn(const core::TurnId& turn, core::TurnState state,
                                       std::optional<std::string> message, bool session_ended, Cancel cancel) {
  std::optional<ActiveTurn> ended;
  {
    std::lock_guard lock(active_mu_);
    if (active_ && active_->turn_id == turn) {
      ended.emplace(std::move(*active_));
      active_.reset();
    }
  }
  if (!ended) co_return false;
  // Wakes turn_watchdog and cancel_deadline waiting on this turn so they stop.
  ended->done.send(true);
  cancel_permissions_for(turn);
  if (cancel == Cancel::yes) (void)send_cancel();
  // The Failure is queued ahead of TurnFinished, so the reason arrives before the turn's end.
  if (message) {
    core::ProviderEvent failure = ev::Failure{std::move(*message), turn, session_ended};
    co_await emit(std::move(failure));
  }
  core::ProviderEvent finished = ev::TurnFinished{turn, state};
  co_await emit(std::move(finished));
  co_return true;
}

void Shared::emit_turn_activity(const core::TurnId& turn, rt::Duration quiet, rt::Duration elapsed) {
  core::ProviderEvent notice =
      ev::QuietNotice{turn, quiet_notice_text(quiet, elapsed), whole_millis(quiet), whole_millis(elapsed)};
  (void)try_emit(std::move(notice));
}

// A second entry with the same id replaces the first.
void Shared::add_permission(const core::PermissionId& id, PendingPermission pending) {
  std::lock_guard lock(permissions_mu_);
  permissions_.insert_or_assign(id, std::move(pending));
}

// Removes the entry, so a permission is answered at most once; returns nullopt when the id is
// unknown or already settled.
std::optional<PendingPermission> Shared::take_permission(const core::PermissionId& id) {
  std::lock_guard lock(permissions_mu_);
  auto it = permissions_.find(id);
  if (it == permissions_.end()) return std::nullopt;
  PendingPermission taken = std::move(it->second);
  permissions_.erase(it);
  return taken;
}

// Replies are sent after the lock is released; a reply whose receiver is gone is ignored.
void Shared::cancel_permissions_for(const core::TurnId& turn) {
  std::vector<PendingPermission> cancelled;
  {
    std::lock_guard lock(permissions_mu_);
    for (auto it = permissions_.begin(); it != permissions_.end();) {
      if (it->second.turn_id == turn) {
        cancelled.push_back(std::move(it->second));
        it = permissions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : cancelled) (void)std::move(p.reply).send(PermissionReply::cancelled);
}

bool Shared::has_pending_permission(const core::TurnId& turn) const {
  std::lock_guard lock(permissions_mu_);
  return std::any_of(permissions_.begin(), permissions_.end(),
                     [&](const auto& entry) { return entry.second.turn_id == turn; });
}

std::string quiet_notice_text(rt::Duration quiet, rt::Duration elapsed) {
  return fmt::format("ACP agent has sent nothing for {}; the turn is still running ({} elapsed). Press Stop to end it.",
                     format_quiet_duration(quiet), format_quiet_duration(elapsed));
}

// Example with turn_idle 300 s, quiet_notice 30 s and quiet_tick 10 s. With since_progress 100 s
// and quiet 10 s it waits min(200, 20) = 20 s. With quiet 40 s it notifies and waits min(200, 10)
// = 10 s. With since_progress 300 s it fails. A pending permission always waits one tick and never
// fails.
WatchdogStep watchdog_step(const AcpTiming& timing, rt::Duration since_progress, rt::Duration quiet,
                           bool permission_pending) {
  using Kind = WatchdogStep::Kind;
  if (permission_pending) return {Kind::wait, timing.quiet_tick};
  if (since_progress >= timing.turn_idle) return {Kind::fail, {}};
  const rt::Duration remaining = timing.turn_idle - since_progress;
  if (quiet < timing.quiet_notice) return {Kind::wait, std::min(remaining, timing.quiet_notice - quiet)};
  return {Kind::notify, std::min(remaining, timing.quiet_tick)};
}

asio::awaitable<WaitOutcome> wait_for_activity(rt::Duration d, rt::Notifier activity, rt::WatchReceiver<bool>& done) {
  // A zero or negative wait becomes 1 ms.
  const rt::Duration at_least = std::max<rt::Duration>(d, std::chrono::milliseconds(1));
  bool changed = false;
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(rt::sleep_for(at_least));
  ops.push_back(activity.notified());
  ops.push_back(storing_result(done.changed(), changed));
  // The returned index is the position in ops: 0 the timer, 1 activity, 2 a change of done.
  const std::size_t first = co_await first_of(std::move(ops));
  if (first == 0) co_return WaitOutcome::elapsed;
  if (first == 1) co_return WaitOutcome::activity;
  // changed false: the sender is gone, which also ends the turn.
  if (!changed || done.borrow()) co_return WaitOutcome::turn_ended;
  // done changed but still reads false: this is treated as activity.
  co_return WaitOutcome::activity;
}

asio::awaitable<void> turn_watchdog(std::shared_ptr<Shared> shared, core::TurnId turn, AcpTiming timing,
                                    rt::Notifier activity, rt::WatchReceiver<bool> done) {
  // progress_at is the watchdog's own clock for the idle limit. It moves forward on each wake by
  // activity and on each pass with a permission pending, so time spent waiting for a person never
  // counts as idle. The quiet notice uses the shared last-activity time instead.
  rt::TimePoint progress_at = rt::Clock::now();
  for (;;) {
    auto timings = shared->turn_timings(turn);
    // The turn has ended or been replaced, so the watchdog stops.
    if (!timings) co_return;
    const auto now = rt::Clock::now();
    const rt::Duration since = now - progress_at;
    const bool pending = shared->has_pending_permission(turn);
    const WatchdogStep step = watchdog_step(timing, since, timings->quiet, pending);
    if (pending) progress_at = now;
    if (step.kind == WatchdogStep::Kind::fail) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      std::optional<std::string> text = fmt::format("ACP turn was idle for {}s; failing it", secs);
      // The agent may still be working on it; tell it to stop so that its
      // late updates are not taken for the next turn's.
      co_await shared->finish_turn_and_cancel(turn, core::TurnState::failed, std::move(text));
      co_return;
    }
    if (step.kind == WatchdogStep::Kind::notify) shared->emit_turn_activity(turn, timings->quiet, timings->elapsed);
    const WaitOutcome outcome = co_await wait_for_activity(step.wait, activity, done);
    // A timer expiry leaves progress_at unchanged, so the next pass sees the idle time grow.
    if (outcome == WaitOutcome::turn_ended) co_return;
    if (outcome == WaitOutcome::activity) progress_at = rt::Clock::now();
  }
}

// Gives a turn being cancelled up to limit to end on its own. Any change of done stops the wait;
// otherwise the turn is ended as cancelled with no message. If the turn ended in the meantime,
// finish_turn finds it gone and sends nothing.
asio::awaitable<void> cancel_deadline(std::shared_ptr<Shared> shared, core::TurnId turn, rt::WatchReceiver<bool> done,
                                      rt::Duration limit) {
  std::vector<asio::awaitable<void>> ops;
  ops.push_back(rt::sleep_for(limit));
  ops.push_back(ignoring_result(done.changed()));
  const std::size_t first = co_await first_of(std::move(ops));
  if (first != 0) co_return;
  std::optional<std::string> no_message;
  co_await shared->finish_turn(turn, core::TurnState::cancelled, std::move(no_message));
}

}  // namespace jov::providers::acp
