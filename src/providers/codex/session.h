// The Codex session: one task that serves one agent in one workspace thread
// over one app-server child.
//
// It reads the coordinator's commands (StartTurn, Interrupt,
// AnswerPermission, Shutdown), talks to the child through its Connection
// ("thread/start" once per workspace thread, "turn/start" per turn,
// "turn/interrupt", answers to approval requests), turns every inbound
// notification and request into ProviderEvents, watches the running turn for
// silence, and reports everything on its event queue.
//
// One turn at a time: a StartTurn while a turn runs is refused ("thread
// busy"), except while that turn is being interrupted: that turn then ends
// at once (cancelled, as its grace would end it) and the new one starts
// without waiting for Codex's answer, its "turn/start" queued behind the
// "turn/interrupt" already sent, so Codex reads the interrupt first. Every
// failure of a "turn/interrupt" but "no active turn" (its timeout among
// them) is reported, naming the stopped turn, whether or not that turn has
// ended meanwhile; a success, late or not, is silent. A StartTurn that comes once the app-server has exited waits
// (`DeferredTurns`) to be given back; an Interrupt naming a waiting turn
// takes it out and reports it cancelled. The watchdog is off, armed (idle limit and
// quiet notices run; a turn is active and no approval waits) or interrupting
// (only the interrupt grace runs). Any notification or request from the child
// counts as activity and restarts the idle and quiet clocks.
//
// The session ends when its command queue closes (the coordinator dropped
// the handle), on Shutdown, when the child's output ends ("codex app-server
// is gone: {how it ended} (stderr: {tail})"; the channel's exit watch kills
// what the child left in its process group, so its exit ends the output), or
// when a line to the child could not be written ("codex app-server
// connection failed: {why}": nothing more can reach it). It then declines
// pending approvals, reports a running turn as interrupted, closes its
// command queue and accounts for every turn it accepted and never started
// (the one being started as its input broke or its output ended, when
// nothing of its line reached the app-server: refused, failed before any of
// it went out, still queued when the input closed, or still whole in the
// input of an app-server that ended without reading it; the ones held back
// and the ones still queued; `take_unstarted`):
// when it ended on its own, after
// reporting its end, it gives each back (TurnReturned) for a new app-server
// to run; when told to stop, it fails each (Failure + TurnFinished failed).
// It then closes the child's input and waits up to 5 s for it to exit;
// dropping the connection then kills its process group. Failures it sends
// while ending carry `session_ended`, so the next message starts a new
// app-server.
//
// One loop, one rt::Select over every source: commands, inbound items,
// the idle and quiet timers, the failed writes of its lines and the calls'
// deadlines. The session never waits for a line to be written (its calls
// are posted, its answers queued without waiting for room, as the ACP
// session's are, so it keeps reading the app-server while they are
// written: one that writes something for each answer it reads stops
// reading while its own writes wait); a failed write closes the input,
// which ends the session at the loop's next pass. It never waits for an answer either: "thread/start",
// "turn/start" and "turn/interrupt" are calls (Connection::call) whose
// answers come among the inbound items, in their place, so the queue keeps
// being read however much the child sends before an answer. While a turn
// is being started (its "thread/start" and "turn/start" answers awaited)
// the commands that come are held (`held_`, in order) and handled once it
// is, as if the start were one step, and the rest is served.
//
// Ownership and threads: the session task owns all state (no locks). Events are sent
// waiting for room and dropped silently once the event queue is closed.
// A character the app-server splits between two deltas (half of it at the
// end of one, half at the start of the next) is joined before either is
// sent (SplitChars); a half left alone is sent as U+FFFD before the
// reasoning section's end (for a reasoning delta) or the turn's. A line
// that cannot be read, and a notification of a method the session acts on
// that lacks a field it needs ("codex app-server sent a notification that
// could not be used ({method}: {reason})"; a reasoning delta of blank text
// lacks nothing), is logged and, while a turn is under way, reported to the
// thread as an error; the turn goes on. Past the first few of the session
// they are counted and told as one summary at most every 5 s (on the
// calls' timer), at a turn's end and at the shutdown (UnusableLines).
// Text and thought deltas are gathered while notifications keep arriving and
// handed over together (at most 64 at once) as soon as nothing more is ready,
// before any other event, and before anything but a notification is handled;
// the order of events never changes.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/ids.h"
#include "core/provider.h"
#include "providers/codex/client.h"
#include "providers/codex/protocol.h"
#include "providers/codex/settings.h"
#include "providers/deferred_turns.h"
#include "providers/split_chars.h"
#include "providers/unusable_lines.h"
#include "rt/channel.h"
#include "rt/time.h"

namespace jov::providers::codex {

// How long the session waits for the child after closing its input.
inline constexpr rt::Duration kExitGrace = std::chrono::seconds(5);
// How long a session whose child's output ended waits for the rest of its
// standard error, to quote it.
inline constexpr rt::Duration kStderrSettle = std::chrono::milliseconds(500);
// The limit of the extra "turn/interrupt" sent after a turn was given up.
inline constexpr rt::Duration kBestEffortInterrupt = std::chrono::seconds(2);
// The most deltas handed over to the event queue at once.
inline constexpr std::size_t kEventBatch = 64;

// "59s", "1m 00s", "15m 05s": whole seconds of `d`.
std::string quiet_duration(rt::Duration d);

class Session {
 public:
  Session(CodexSettings settings, std::unique_ptr<Connection> connection, rt::Sender<core::ProviderEvent> events);
  // Logs the app-server's lines of no use still counted (the shutdown tells
  // them, unless the task was torn down).
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Connection& connection() { return *connection_; }

  // The task body: the loop, then the shutdown.
  static boost::asio::awaitable<void> run(std::unique_ptr<Session> session,
                                          rt::Receiver<core::ProviderCommand> commands, rt::Receiver<Inbound> inbound);

 private:
  enum class Watchdog { off, armed, interrupting };

  // What one of the session's calls is for, and until when it may take.
  struct Call {
    enum class For { thread_start, turn_start, interrupt, best_effort };
    For what = For::best_effort;
    std::string method;
    rt::Duration limit{};
    rt::TimePoint deadline{};
    core::TurnId turn_id;  // interrupt: the turn being stopped
  };
  using CallResult = std::expected<json::Value, RequestError>;
  // The turn being started: its calls are out.
  struct Starting {
    core::provider_command::StartTurn start;
    bool retried = false;  // "turn/start" was refused once as thread-not-found
  };
  template <class Sel>
  boost::asio::awaitable<typename Sel::Picked> pick(Sel& select);

  struct ActiveTurn {
    core::TurnId turn_id;
    core::ThreadId thread_id;
    std::string codex_turn_id;
    std::optional<std::string> last_error;
    rt::TimePoint started_at;
    std::uint32_t section = 0;
    bool section_open = false;
    bool section_seen = false;
    // Characters split between deltas, joined (split_chars.h).
    SplitChars reply;
    SplitChars thought;
  };
  struct PendingPermission {
    core::TurnId turn_id;
    std::int64_t request_id = 0;
  };

  boost::asio::awaitable<void> loop(rt::Receiver<core::ProviderCommand>& commands, rt::Receiver<Inbound>& inbound);
  boost::asio::awaitable<void> shutdown(rt::Receiver<core::ProviderCommand>& commands);
  // Acts on one command; false when it is Shutdown and the session stops.
  boost::asio::awaitable<bool> handle_command(core::ProviderCommand& command);

  // A StartTurn command: deferred, refused as busy, or begun.
  boost::asio::awaitable<void> start_turn(core::provider_command::StartTurn start);
  // Calls "thread/start" when needed, then "turn/start"; no turn may be
  // active or starting. The turn is active once "turn/start" is answered.
  boost::asio::awaitable<void> begin_turn(core::provider_command::StartTurn start);
  // A turn comes while the active one is being interrupted: that one ends
  // here, cancelled, without waiting for Codex's answer or its completion.
  // Its "turn/interrupt" is out, and the new turn's "turn/start" is queued
  // behind it, so Codex reads the interrupt first; what it still sends for
  // the stopped turn names that turn's id and is not matched; the
  // interrupt's late answer is no error, its failure is (settle()).
  boost::asio::awaitable<void> end_stopped_turn();
  boost::asio::awaitable<void> next_start_call();
  boost::asio::awaitable<void> on_thread_started(CallResult result);
  boost::asio::awaitable<void> on_turn_started(CallResult result);
  boost::asio::awaitable<void> fail_start(std::string message);
  // Sends a call; a call refused at once is settled at once.
  boost::asio::awaitable<void> start_call(Call call, const json::Value& params);
  // The answer (or failure) of call `id`, when it is still out.
  boost::asio::awaitable<void> on_answer(std::int64_t id, CallResult result);
  boost::asio::awaitable<void> settle(Call call, CallResult result);
  boost::asio::awaitable<void> on_calls_due();
  std::optional<rt::TimePoint> next_call_deadline() const;
  boost::asio::awaitable<void> interrupt(const core::TurnId& turn_id);
  boost::asio::awaitable<void> respond_permission(const core::PermissionId& id, core::PermissionDecision decision);
  boost::asio::awaitable<void> on_deadline();
  boost::asio::awaitable<void> on_quiet_notice();

  // False: the child is gone and the session stops.
  boost::asio::awaitable<bool> handle_inbound(Inbound item);
  boost::asio::awaitable<void> handle_notification(Notification note);
  boost::asio::awaitable<void> on_message_delta(note::AgentMessageDelta delta);
  boost::asio::awaitable<void> on_reasoning_delta(note::ReasoningSummaryDelta reasoning);
  boost::asio::awaitable<void> on_error_note(note::Error error);
  boost::asio::awaitable<void> on_malformed_completion(note::MalformedTurnCompleted bad);
  boost::asio::awaitable<void> on_unreadable(inbound::Malformed bad);
  // A line that could not be read or used (`what`): logged, and told to the
  // thread when a turn is under way (the turn goes on); past the first few,
  // counted (UnusableLines).
  boost::asio::awaitable<void> on_unusable(std::string what);
  // Logs a report of unusable lines, and tells the thread when it says so.
  boost::asio::awaitable<void> report_unusable(std::optional<UnusableLines::Report> report);
  // The reasoning section ends (reply text came, or a new part was
  // announced): a half its deltas still hold goes out as U+FFFD.
  boost::asio::awaitable<void> close_section();
  // The halves the running turn's deltas still hold, as U+FFFD (the turn is
  // ending).
  boost::asio::awaitable<void> flush_split();
  boost::asio::awaitable<void> handle_request(ServerRequest request);
  // Answers -32601 and tells the person the action was not approved.
  boost::asio::awaitable<void> refuse_approval(server_request::UnsupportedApproval unsupported);
  void answer_current_time(std::int64_t id);
  void refuse_request(const server_request::Unsupported& other);
  // An awaitable that does nothing, for the alternatives a dispatch ignores.
  static boost::asio::awaitable<void> nothing();
  boost::asio::awaitable<void> handle_approval(ApprovalRequest approval);
  boost::asio::awaitable<void> handle_completion(note::TurnCompleted done);
  boost::asio::awaitable<void> handle_closed(std::string reason);
  // The child's input broke (`why`): fails the turn being started or run
  // (or says so) with `session_ended`; the session then stops. `seen`: a
  // failed call the loop took as it found the input broken.
  boost::asio::awaitable<void> end_on_broken_input(std::string why, std::optional<jsonrpc::CallFailed> seen);
  // The connection is over: the turn being started whose line ("thread/start"
  // or "turn/start") never reached the app-server (Connection::never_sent,
  // or `seen` says so) goes back to the front of the turns held back, which
  // the shutdown gives back.
  boost::asio::awaitable<void> take_back_unsent_start(const std::optional<jsonrpc::CallFailed>& seen);

  // Deltas wait in the outbox; any other event first sends what waits there.
  boost::asio::awaitable<void> emit(core::ProviderEvent event);
  boost::asio::awaitable<void> flush_events();
  boost::asio::awaitable<void> emit_error(std::string message, std::optional<core::TurnId> turn_id,
                                          bool session_ended = false);
  boost::asio::awaitable<void> emit_terminal(core::TurnId turn_id, core::TurnState state);
  boost::asio::awaitable<void> fail_turn(core::TurnId turn_id, std::string message, bool session_ended = false);
  boost::asio::awaitable<void> finish_turn();
  boost::asio::awaitable<void> send_interrupt_best_effort(const std::string& thread_id, const std::string& turn_id);
  void arm_watchdog();
  void note_activity();
  bool matches(const std::string& codex_turn_id) const { return active_ && active_->codex_turn_id == codex_turn_id; }

  CodexSettings settings_;
  std::unique_ptr<Connection> connection_;
  rt::Sender<core::ProviderEvent> events_;
  std::optional<ActiveTurn> active_;
  rt::TimePoint last_activity_;
  std::optional<rt::TimePoint> idle_deadline_;
  std::optional<rt::TimePoint> quiet_deadline_;
  std::map<core::ThreadId, std::string> threads_;
  std::map<core::PermissionId, PendingPermission> permissions_;
  Watchdog watchdog_ = Watchdog::off;
  // Turns not started that the session gives back as it ends: sent once the
  // app-server had exited, or begun and never sent to it.
  DeferredTurns deferred_;
  std::optional<Starting> starting_;
  // Commands taken while a turn was being started, handled once it is.
  std::deque<core::ProviderCommand> held_;
  // The session ends on its own (the app-server went, or its input broke),
  // not told to: the turns it never started are given back.
  bool own_end_ = false;
  // The calls out, by id.
  std::map<std::int64_t, Call> calls_;
  // Deltas not yet handed to the event queue, oldest first.
  std::vector<core::ProviderEvent> outbox_;
  // What the app-server's lines of no use may cost.
  UnusableLines unusable_{std::string(kCodexPolicy.peer)};
};

}  // namespace jov::providers::codex
