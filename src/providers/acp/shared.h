// The state one ACP session shares among its tasks, and the per-turn tasks
// that watch a turn: the idle watchdog and the cancel deadline.
//
// Tasks of a session (each holds the Shared by shared_ptr): the connection
// task (command loop and, through the protocol layer, the agent callbacks),
// one prompt task and one watchdog per turn, a cancel deadline per
// interrupt, a permission waiter per request. All but the connection task
// run in the session's TaskGroup (`tasks`), which the connection task stops
// when it ends, so none outlives its session.
//
// Locks, each held only for the call and never across a wait:
// - `active_mu_` guards the running turn (at most one); the only nesting is
//   this lock and then the turn's own `last_activity` lock;
// - `session_mu_` guards the agent's session id;
// - `permissions_mu_` guards the permission requests waiting for a person.
// Ending a turn is decided under `active_mu_` by taking the turn out of the
// slot, so of several concurrent finishers exactly one sends its events.
//
// Events go to the session's event queue, waiting for room; a closed queue
// is ignored. The quiet notice alone is offered without waiting and dropped
// when the queue is full.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ids.h"
#include "core/provider.h"
#include "core/turn.h"
#include "providers/acp/rpc.h"
#include "providers/acp/timing.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task_group.h"
#include "rt/time.h"
#include "rt/watch.h"

namespace jov::providers::acp {

enum class PermissionReply { approve, deny, cancelled };

struct PendingPermission {
  core::TurnId turn_id;
  rt::OneshotSender<PermissionReply> reply;
};

struct TurnTimings {
  rt::Duration quiet;    // since the agent's last activity in the turn
  rt::Duration elapsed;  // since the turn began
};

class Shared {
 public:
  Shared(core::AgentId agent_id, rt::Sender<core::ProviderEvent> events, std::shared_ptr<rt::TaskGroup> tasks)
      : agent_id_(std::move(agent_id)), events_(std::move(events)), tasks_(std::move(tasks)) {}

  const core::AgentId& agent_id() const { return agent_id_; }
  rt::TaskGroup& tasks() { return *tasks_; }

  // --- events ---
  // Waits for room; false when the queue is closed.
  boost::asio::awaitable<bool> emit(core::ProviderEvent event);
  // Offers without waiting; false when full or closed.
  bool try_emit(core::ProviderEvent event);

  // --- session id ---
  void set_session_id(std::string id);
  std::optional<std::string> session_id() const;

  // --- the protocol connection (held weakly: its handlers hold this) ---
  void set_connection(std::weak_ptr<RpcConnection> connection);
  // Sends "session/cancel" for the session, when there is one.
  std::expected<void, RpcError> send_cancel() const;

  // --- the running turn ---
  // Installs the turn unless one is active (whatever its id); on refusal the
  // notifier and done sender are released.
  // `done_rx` is a receiver of `done` that has seen nothing yet.
  bool begin_turn(const core::TurnId& turn, const core::ThreadId& thread, rt::Notifier activity,
                  rt::WatchSender<bool> done, rt::WatchReceiver<bool> done_rx);
  // Records agent activity for the turn when it is the active one.
  void touch_turn(const core::TurnId& turn);
  std::optional<std::pair<core::TurnId, core::ThreadId>> active_turn() const;
  std::optional<TurnTimings> turn_timings(const core::TurnId& turn) const;
  void close_thought();
  // Opens or continues a reasoning section of the active turn.
  std::optional<std::pair<core::TurnId, std::uint32_t>> thought_section();
  std::optional<rt::WatchReceiver<bool>> turn_done_receiver(const core::TurnId& turn) const;
  // Ends the turn if it is the active one: done flag set, its permissions
  // cancelled, Failure {message} (when given) then TurnFinished sent.
  // `session_ended` marks the Failure as the session's last word.
  boost::asio::awaitable<bool> finish_turn(const core::TurnId& turn, core::TurnState state,
                                           std::optional<std::string> message, bool session_ended = false);
  // As finish_turn, for a turn the session gives up on itself while the agent
  // may still be working on it: session/cancel is queued to the agent before
  // anything is emitted. (Emitting first would let the next turn's
  // session/prompt go out ahead of the cancel, which would then stop the
  // new turn instead of the old one.)
  boost::asio::awaitable<bool> finish_turn_and_cancel(const core::TurnId& turn, core::TurnState state,
                                                      std::optional<std::string> message);
  // Offers a QuietNotice for the turn (never waits).
  void emit_turn_activity(const core::TurnId& turn, rt::Duration quiet, rt::Duration elapsed);

  // --- permissions ---
  void add_permission(const core::PermissionId& id, PendingPermission pending);
  // Removes and returns the entry, whichever turn it belongs to.
  std::optional<PendingPermission> take_permission(const core::PermissionId& id);
  // Removes every entry of the turn and answers each Cancelled.
  void cancel_permissions_for(const core::TurnId& turn);
  bool has_pending_permission(const core::TurnId& turn) const;

 private:
  enum class Cancel { no, yes };
  boost::asio::awaitable<bool> end_turn(const core::TurnId& turn, core::TurnState state,
                                        std::optional<std::string> message, bool session_ended, Cancel cancel);

  struct ActiveTurn {
    core::TurnId turn_id;
    core::ThreadId thread_id;
    rt::TimePoint started_at;
    rt::Notifier activity;
    rt::WatchSender<bool> done;
    rt::WatchReceiver<bool> done_rx;  // copied for every asker
    std::shared_ptr<std::mutex> last_activity_mu = std::make_shared<std::mutex>();
    rt::TimePoint last_activity;
    std::uint32_t section = 0;
    bool section_open = false;
    bool section_used = false;
  };

  const core::AgentId agent_id_;
  const rt::Sender<core::ProviderEvent> events_;  // copied per send
  const std::shared_ptr<rt::TaskGroup> tasks_;

  mutable std::mutex active_mu_;
  std::optional<ActiveTurn> active_;

  mutable std::mutex session_mu_;
  std::optional<std::string> session_id_;
  std::weak_ptr<RpcConnection> connection_;

  mutable std::mutex permissions_mu_;
  std::map<core::PermissionId, PendingPermission> permissions_;
};

// "ACP agent has sent nothing for {}; the turn is still running ({} elapsed).
// Press Stop to end it."
std::string quiet_notice_text(rt::Duration quiet, rt::Duration elapsed);

// What the watchdog does next.
struct WatchdogStep {
  enum class Kind { fail, notify, wait };
  Kind kind;
  rt::Duration wait{};
  friend bool operator==(const WatchdogStep&, const WatchdogStep&) = default;
};
WatchdogStep watchdog_step(const AcpTiming& timing, rt::Duration since_progress, rt::Duration quiet,
                           bool permission_pending);

enum class WaitOutcome { elapsed, activity, turn_ended };
// The first of: `d` passing (at least 1 ms), a wake of `activity`, a change
// of the done flag (turn_ended when it is now true or its sender is gone).
boost::asio::awaitable<WaitOutcome> wait_for_activity(rt::Duration d, rt::Notifier activity,
                                                      rt::WatchReceiver<bool>& done);

// Fails the turn after the idle limit without activity and sends quiet
// notices; neither while a permission of the turn waits. Ends with the turn.
boost::asio::awaitable<void> turn_watchdog(std::shared_ptr<Shared> shared, core::TurnId turn, AcpTiming timing,
                                           rt::Notifier activity, rt::WatchReceiver<bool> done);

// Ends the turn as cancelled after `limit` unless it ends first.
boost::asio::awaitable<void> cancel_deadline(std::shared_ptr<Shared> shared, core::TurnId turn,
                                             rt::WatchReceiver<bool> done, rt::Duration limit);

inline constexpr auto cancel_grace = std::chrono::seconds(2);

}  // namespace jov::providers::acp
