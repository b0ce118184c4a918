/*
 * Runs one Codex app-server connection as a coroutine. Session::run drives loop, which waits on
 * host commands, inbound app-server lines, three timers and call write failures, and then runs
 * shutdown. Starting a turn is a chain of JSON-RPC calls held in starting_: thread/start when the
 * host thread has no Codex thread yet, then turn/start. Commands that arrive during that chain
 * wait in held_. Every outstanding request sits in calls_ with a deadline, and answers, write
 * failures, timeouts and the connection's end all reach it through on_answer and settle. The
 * active turn's notifications become deltas, failures and a terminal event, while a watchdog with
 * idle and quiet deadlines reports silence. Turns that cannot run yet wait in deferred_ until
 * shutdown answers them.
 */
#include "providers/codex/session.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "rt/select.h"

namespace jov::providers::codex {

namespace asio = boost::asio;
namespace cmd = core::provider_command;
namespace ev = core::provider_event;
using rt::Clock;
using rt::TimePoint;

// Truncates to whole seconds and clamps negatives to zero. Under a minute it prints seconds only;
// otherwise it prints minutes and zero-padded seconds. For example, 59.9 s gives "59s" and 75 s
// gives "1m 15s".
std::string quiet_duration(rt::Duration d) {
  const auto s = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s < 60) return fmt::format("{}s", s);
  return fmt::format("{}m {:02}s", s / 60, s % 60);
}

namespace {

// Truncates to whole milliseconds and clamps a negative duration to 0, so the cast to unsigned
// cannot wrap around.
std::uint64_t whole_ms(rt::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Reads v[outer][inner] as text. It gives nullopt when either key is missing or the inner value is
// not a string. Callers use it to read thread.id and turn.id from call results.
std::optional<std::string> text_at_pointer(const json::Value& v, std::string_view outer, std::string_view inner) {
  const json::Value* o = v.find(outer);
  const json::Value* i = o ? o->find(inner) : nullptr;
  if (i == nullptr || !i->is_string()) return std::nullopt;
  return i->as_string();
}

// Points a one-shot interval at `want` when that is earlier than where it
// points now; a later or cleared deadline lets it fire early, and the loop
// then checks the real deadline.
void sync_timer(const asio::any_io_executor& ex, rt::Interval& timer, TimePoint& armed,
                const std::optional<TimePoint>& want) {
  // An absent deadline maps to TimePoint::max(). That value is never below armed, so clearing a
  // deadline never re-arms the timer. The loop resets armed to max each time the timer fires,
  // which lets the next wanted time arm it again.
  const TimePoint at = want.value_or(TimePoint::max());
  if (at >= armed) return;
  // Replacing the interval drops the old one. With Duration::max() as its period, the interval
  // fires once in practice.
  timer = rt::Interval(ex, at, rt::Duration::max());
  armed = at;
}

// An empty optional means "no deadline", so it loses to any set time; two empty inputs give empty.
std::optional<TimePoint> earliest(std::optional<TimePoint> a, std::optional<TimePoint> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

// last_activity_ starts at construction, so a quiet measurement has a base even before the first
// line is read.
Session::Session(CodexSettings settings, std::unique_ptr<Connection> connection, rt::Sender<core::ProviderEvent> events)
    : settings_(std::move(settings)),
      connection_(std::move(connection)),
      events_(std::move(events)),
      last_activity_(Clock::now()) {}

Session::~Session() {
  // Told by the shutdown, unless the session's task was torn down.
  if (auto rest = unusable_.flush()) base::log("codex session {}: {}", settings_.agent_id, rest->text);
}

// The session is owned by this coroutine for its whole life. loop returns on a closed channel, a
// Shutdown command, a closed connection or broken input, and shutdown then always runs so that
// held and queued turns get an answer.
asio::awaitable<void> Session::run(std::unique_ptr<Session> session, rt::Receiver<core::ProviderCommand> commands,
                                   rt::Receiver<Inbound> inbound) {
  co_await session->loop(commands, inbound);
  co_await session->shutdown(commands);
}

template <class Sel>
asio::awaitable<typename Sel::Picked> Session::pick(Sel& select) {
  // Deltas gathered from a burst of notifications go out once nothing more
  // is ready, before the loop parks.
  if (!outbox_.empty()) {
    // A ready item is taken without flushing, so deltas from a burst of notifications pile up into
    // one batch.
    if (auto ready = select.try_next()) co_return std::move(*ready);
    co_await flush_events();
  }
  auto next = co_await select.next();
  co_return next;
}

asio::awaitable<void> Session::loop(rt::Receiver<core::ProviderCommand>& commands, rt::Receiver<Inbound>& inbound) {
  const auto ex = co_await asio::this_coro::executor;
  // The timers start at TimePoint::max() and so do not fire until sync_timer moves them earlier.
  // The Select's argument order fixes the variant indices the switch below uses: 0 commands, 1
  // inbound, 2 idle, 3 quiet, 4 call failures, 5 due.
  rt::Interval idle(ex, TimePoint::max(), rt::Duration::max());
  rt::Interval quiet(ex, TimePoint::max(), rt::Duration::max());
  rt::Interval due(ex, TimePoint::max(), rt::Duration::max());
  TimePoint idle_armed = TimePoint::max();
  TimePoint quiet_armed = TimePoint::max();
  TimePoint due_armed = TimePoint::max();
  auto& failures = connection_->call_failures();
  rt::Select select(commands, inbound, idle, quiet, failures, due);
  for (;;) {
    // A line that could not be written ends the session: nothing more can
    // reach this app-server, and the next message starts another.
    if (auto broke = connection_->input_failure()) {
      std::optional<jsonrpc::CallFailed> none;
      co_await end_on_broken_input(std::move(*broke), std::move(none));
      co_return;
    }
    // The commands that came while a turn was being started, in order.
    if (!starting_ && !held_.empty()) {
      // Replayed one per pass, before any new input is read, so held commands keep their arrival
      // order behind the start that held them.
      core::ProviderCommand command = std::move(held_.front());
      held_.pop_front();
      if (!co_await handle_command(command)) co_return;
      continue;
    }
    // A deferred turn starts only when nothing is active or starting and the connection is still
    // alive. Otherwise it stays queued for shutdown to answer.
    if (!active_ && !starting_ && !deferred_.empty() && !connection_->exited() && !connection_->closed()) {
      co_await begin_turn(std::move(*deferred_.pop()));
      continue;
    }
    // Re-synced on every pass because any handler may have moved a deadline. The due timer covers
    // both the earliest call deadline and the time a batched unusable-line report falls due.
    sync_timer(ex, idle, idle_armed, idle_deadline_);
    sync_timer(ex, quiet, quiet_armed, quiet_deadline_);
    sync_timer(ex, due, due_armed, earliest(next_call_deadline(), unusable_.due_at()));
    auto picked = co_await pick(select);
    if (auto broke = connection_->input_failure()) {
      // What woke the loop is moot, except a turn to start: it fails with
      // the session's end.
      if (auto* command = std::get_if<0>(&picked); command && *command) {
        // Queued so that shutdown answers it, either given back or failed, instead of losing it
        // with the ended loop.
        if (auto* start = std::get_if<cmd::StartTurn>(&**command)) deferred_.push(std::move(*start));
      }
      std::optional<jsonrpc::CallFailed> failed;
      // A write failure picked here is passed on, so take_back_unsent_start can tell whether the
      // turn's start line never went out.
      if (auto* taken = std::get_if<4>(&picked)) failed = std::move(*taken);
      co_await end_on_broken_input(std::move(*broke), std::move(failed));
      co_return;
    }
    // Only a notification keeps the delta batch open. Anything else flushes buffered deltas first,
    // so they reach the host before whatever this item produces.
    const bool notification = picked.index() == 1 && std::get<1>(picked) &&
                              std::holds_alternative<inbound::Notification>(*std::get<1>(picked));
    if (!notification) co_await flush_events();
    switch (picked.index()) {
      case 0: {
        auto& command = std::get<0>(picked);
        // An empty command means the channel has closed. The loop ends and run goes on to
        // shutdown.
        if (!command) co_return;
        if (starting_) {
          // A turn's start is one step: what comes meanwhile waits for it.
          held_.push_back(std::move(*command));
          break;
        }
        if (!co_await handle_command(*command)) co_return;
        break;
      }
      case 1: {
        auto& item = std::get<1>(picked);
        if (!item) co_return;
        // Responses settle their calls here, before the generic inbound handling.
        if (auto* answer = std::get_if<inbound::Response>(&*item)) {
          co_await on_answer(answer->id, std::move(answer->result));
          break;
        }
        if (!co_await handle_inbound(std::move(*item))) co_return;
        break;
      }
      case 2:
        idle_armed = TimePoint::max();
        // The timer may fire early, since sync_timer only ever moves it earlier, so the real
        // deadline is checked before acting.
        if (idle_deadline_ && Clock::now() >= *idle_deadline_) co_await on_deadline();
        break;
      case 3:
        quiet_armed = TimePoint::max();
        if (quiet_deadline_ && Clock::now() >= *quiet_deadline_) co_await on_quiet_notice();
        break;
      case 4:
        if (auto& failed = std::get<4>(picked)) {
          // A request whose line could not be written settles as an error result for that call's
          // id.
          CallResult unwritten = std::unexpected(request_error(std::move(failed->error)));
          co_await on_answer(failed->id, std::move(unwritten));
        }
        break;
      case 5:
        due_armed = TimePoint::max();
        // Both due sources are served on one wake: expired calls first, then the unusable-line
        // report.
        co_await on_calls_due();
        co_await report_unusable(unusable_.due(Clock::now()));
        break;
    }
  }
}

asio::awaitable<bool> Session::handle_command(core::ProviderCommand& command) {
  bool shut_down = false;
  // The visitor only builds an awaitable; nothing runs until it is awaited below. Shutdown yields
  // a no-op and makes this return false, which ends the loop so run's shutdown path takes over.
  // Every other command runs to completion and returns true.
  asio::awaitable<void> handled = std::visit(
      base::Overloaded{
          [this](cmd::StartTurn& start) { return start_turn(std::move(start)); },
          [this](cmd::Interrupt& stop) { return interrupt(stop.turn_id); },
          [this](cmd::AnswerPermission& answer) { return respond_permission(answer.permission_id, answer.decision); },
          [&shut_down](cmd::Shutdown&) {
            shut_down = true;
            return nothing();
          },
      },
      command);
  if (shut_down) co_return false;
  co_await std::move(handled);
  co_return true;
}

asio::awaitable<void> Session::shutdown(rt::Receiver<core::ProviderCommand>& commands) {
  // Buffered deltas go out before any of shutdown's own events.
  co_await flush_events();
  // No more of the app-server's lines are read: the last of them are told.
  co_await report_unusable(unusable_.flush());
  watchdog_ = Watchdog::off;
  idle_deadline_.reset();
  quiet_deadline_.reset();
  // Passing true declines: respond_permission passes true exactly when the decision is deny. The
  // write results are ignored because the session is ending anyway.
  auto pending = std::exchange(permissions_, {});
  for (auto& [id, permission] : pending) {
    (void)connection_->respond(permission.request_id, permission_response(true));
  }
  if (active_) {
    const core::TurnId turn_id = active_->turn_id;
    // Split text halves go out before the turn is reported interrupted.
    co_await flush_split();
    active_.reset();
    co_await emit_terminal(turn_id, core::TurnState::interrupted);
  }
  // No turn handed to this session may be left unanswered: the one being
  // started (its answer never came), the ones waiting, and the ones still
  // queued, which no later command can join.
  if (starting_) deferred_.push_front(std::move(std::exchange(starting_, std::nullopt)->start));
  // take_unstarted collects deferred turns, held commands and commands still in the channel. Turns
  // that were cancelled get a cancelled terminal. The rest are returned when the session reported
  // its own end (own_end_), or failed otherwise.
  Unstarted owed = take_unstarted(deferred_, std::exchange(held_, {}), commands);
  for (auto& stopped : owed.cancelled) co_await emit_terminal(std::move(stopped), core::TurnState::cancelled);
  for (auto& waiting : owed.turns) {
    std::string why = "codex session ended before this turn could start";
    if (own_end_) {
      // Its end is reported: a new app-server takes the turn.
      core::ProviderEvent returned = ev::TurnReturned{std::move(waiting.turn_id), std::move(why)};
      co_await emit(std::move(returned));
    } else {
      co_await fail_turn(std::move(waiting.turn_id), std::move(why), true);
    }
  }
  // Stdin is closed so the app-server can exit. The wait is capped at kExitGrace, and its result
  // is ignored.
  co_await connection_->close_stdin();
  (void)co_await connection_->wait_exit(kExitGrace);
}

asio::awaitable<void> Session::start_turn(cmd::StartTurn start) {
  // A non-empty deferred_ also sends the new turn there, so it queues behind earlier waiting turns
  // instead of jumping ahead of them.
  if (!deferred_.empty() || connection_->exited() || connection_->closed()) {
    // The app-server has exited and the session ends once its last output
    // is read: this one is given back then, behind any turn already waiting.
    deferred_.push(std::move(start));
    co_return;
  }
  // A turn still inside its interrupt grace is ended now as cancelled, so the new turn does not
  // have to wait out the grace.
  if (active_ && watchdog_ == Watchdog::interrupting) co_await end_stopped_turn();
  if (active_) {
    co_await emit_error(fmt::format("thread busy: turn {} is still running; turn/start suppressed", active_->turn_id),
                        start.turn_id);
    co_return;
  }
  co_await begin_turn(std::move(start));
}

asio::awaitable<void> Session::end_stopped_turn() {
  co_await emit_terminal(active_->turn_id, core::TurnState::cancelled);
  co_await finish_turn();
}

asio::awaitable<void> Session::begin_turn(cmd::StartTurn start) {
  // retried starts false, which allows at most one recovery from a lost thread during this start.
  starting_.emplace(Starting{std::move(start), false});
  co_await next_start_call();
}

// Picks thread/start when no Codex thread is mapped to the host thread, and turn/start otherwise.
// It is called again after thread/start succeeds and after a lost-thread retry. Trace of a lost
// thread: turn/start fails with thread-not-found, the mapping is erased, then thread/start and
// turn/start run again. A second thread-not-found fails the start.
asio::awaitable<void> Session::next_start_call() {
  const cmd::StartTurn& start = starting_->start;
  auto thread = threads_.find(start.thread_id);
  Call call;
  call.turn_id = start.turn_id;
  call.limit = settings_.request_timeout;
  if (thread == threads_.end()) {
    call.what = Call::For::thread_start;
    call.method = "thread/start";
    const json::Value params = settings_.thread_start_params();
    co_await start_call(std::move(call), params);
    co_return;
  }
  call.what = Call::For::turn_start;
  call.method = "turn/start";
  const json::Value params =
      turn_start_params_with_reasoning(thread->second, start.text, start.attachments, settings_.reasoning);
  co_await start_call(std::move(call), params);
}

asio::awaitable<void> Session::fail_start(std::string message) {
  // Does nothing when the start was already given back or ended.
  if (!starting_) co_return;
  core::TurnId turn_id = starting_->start.turn_id;
  starting_.reset();
  co_await fail_turn(std::move(turn_id), std::move(message));
}

asio::awaitable<void> Session::on_thread_started(CallResult result) {
  if (!starting_) co_return;
  if (!result) {
    // Thread-not-found gets a fixed explanation; any other error gives its own message.
    const std::string why = result.error().is_rpc() && result.error().rpc.is_thread_not_found()
                                ? std::string("codex no longer knows this thread (it may have been shut down)")
                                : result.error().message();
    std::string message = fmt::format("thread/start failed: {}", why);
    co_await fail_start(std::move(message));
    co_return;
  }
  auto id = text_at_pointer(*result, "thread", "id");
  if (!id) {
    co_await fail_start("codex thread/start returned no thread id");
    co_return;
  }
  // The mapping is stored before turn/start, so later turns on this host thread go straight to
  // turn/start.
  threads_.insert_or_assign(starting_->start.thread_id, std::move(*id));
  co_await next_start_call();
}

asio::awaitable<void> Session::on_turn_started(CallResult result) {
  if (!starting_) co_return;
  if (!result) {
    if (result.error().is_rpc() && result.error().rpc.is_thread_not_found() && !starting_->retried) {
      starting_->retried = true;
      threads_.erase(starting_->start.thread_id);
      co_await next_start_call();
      co_return;
    }
    co_await fail_start(result.error().message());
    co_return;
  }
  auto id = text_at_pointer(*result, "turn", "id");
  if (!id) {
    co_await fail_start("codex accepted turn/start without returning a turn id");
    co_return;
  }
  // The start is moved out before starting_ is reset, because the turn and thread ids it holds now
  // seed the active turn.
  cmd::StartTurn start = std::move(starting_->start);
  starting_.reset();
  const TimePoint now = Clock::now();
  active_ = ActiveTurn{start.turn_id, start.thread_id, std::move(*id), std::nullopt, now, 0, false, false, {}, {}};
  last_activity_ = now;
  // Starts the idle and quiet deadlines from the turn's start, as no approvals are pending yet.
  arm_watchdog();
}

asio::awaitable<void> Session::start_call(Call call, const json::Value& params) {
  auto id = connection_->call(call.method, params);
  const bool starts = call.what == Call::For::thread_start || call.what == Call::For::turn_start;
  // A refused start call puts the turn back at the front of deferred_ and clears starting_. The
  // loop will not begin it again on an exited or closed connection, so it waits for shutdown. A
  // refused start with no starting_ falls through to settle, whose handlers return at once.
  if (!id && starts && starting_) {
    // Refused: the app-server's input is closed or its connection has
    // ended, and the session ends. Nothing of the turn reached it: the turn
    // waits, first, to be given back then.
    deferred_.push_front(std::move(starting_->start));
    starting_.reset();
    co_return;
  }
  if (!id) {
    // Other refused calls settle immediately with the error, as if the app-server had answered
    // with it.
    CallResult refused = std::unexpected(std::move(id.error()));
    co_await settle(std::move(call), std::move(refused));
    co_return;
  }
  // The deadline counts from after the write. saturating_add keeps a huge limit from overflowing
  // the time point.
  call.deadline = rt::saturating_add(Clock::now(), call.limit);
  calls_.emplace(*id, std::move(call));
}

asio::awaitable<void> Session::on_answer(std::int64_t id, CallResult result) {
  auto it = calls_.find(id);
  if (it == calls_.end()) co_return;  // given up already
  Call call = std::move(it->second);
  calls_.erase(it);
  // end_call is told on every settle, whether the result is an answer, a failed write or a
  // timeout.
  connection_->end_call(id);
  co_await settle(std::move(call), std::move(result));
}

asio::awaitable<void> Session::settle(Call call, CallResult result) {
  switch (call.what) {
    case Call::For::thread_start:
      co_await on_thread_started(std::move(result));
      break;
    case Call::For::turn_start:
      co_await on_turn_started(std::move(result));
      break;
    case Call::For::interrupt:
      // Every failure but "no active turn" is told, naming the stopped turn,
      // whatever ended that turn meanwhile (Codex's completion, the grace,
      // the next turn): the person asked for a stop that Codex did not
      // confirm. A success, late or not, says nothing.
      if (result || (result.error().is_rpc() && result.error().rpc.is_no_active_turn())) break;
      co_await emit_error(fmt::format("turn/interrupt failed: {}", result.error().message()), call.turn_id);
      break;
    case Call::For::best_effort:
      // best_effort calls settle silently, whatever the result.
      break;
  }
}

asio::awaitable<void> Session::on_calls_due() {
  const TimePoint now = Clock::now();
  // Deadlines are handled in the order they fall due, whichever timer woke
  // the loop: the interrupt grace is set just before the interrupt's own
  // limit starts, so a stopped turn that Codex never ends is reported
  // cancelled first, and the interrupt's timeout follows, naming it.
  if (const auto first_call = next_call_deadline();
      idle_deadline_ && *idle_deadline_ <= now && first_call && *idle_deadline_ <= *first_call) {
    co_await on_deadline();
  }
  std::vector<std::int64_t> expired;
  // Ids are collected before any settling because on_answer erases entries and settle can add new
  // calls, such as a retried start.
  for (const auto& [id, call] : calls_) {
    if (call.deadline <= now) expired.push_back(id);
  }
  for (std::int64_t id : expired) {
    auto it = calls_.find(id);
    // The re-lookup skips calls that an earlier settle in this pass already removed.
    if (it == calls_.end()) continue;
    CallResult late = std::unexpected(RequestError::from_deadline(
        fmt::format("timed out after {} waiting for {}", compact_duration(it->second.limit), it->second.method)));
    co_await on_answer(id, std::move(late));
  }
}

// A linear scan over calls_ for the smallest deadline; nullopt when no call is outstanding.
std::optional<TimePoint> Session::next_call_deadline() const {
  std::optional<TimePoint> first;
  for (const auto& [id, call] : calls_) {
    if (!first || call.deadline < *first) first = call.deadline;
  }
  return first;
}

asio::awaitable<void> Session::interrupt(const core::TurnId& turn_id) {
  // A deferred turn is cancelled locally and reported cancelled, with no call made.
  if (deferred_.cancel(turn_id)) {
    // Held back (the app-server had ended): it never reached Codex.
    co_await emit_terminal(turn_id, core::TurnState::cancelled);
    co_return;
  }
  // Interrupts for any other turn, or for a thread with no Codex mapping, are ignored without a
  // reply.
  if (!active_ || active_->turn_id != turn_id) co_return;
  auto thread = threads_.find(active_->thread_id);
  if (thread == threads_.end()) co_return;
  // The idle deadline becomes the interrupt grace. If Codex does not end the turn within it,
  // on_deadline reports the turn cancelled. Quiet notices stop during the grace.
  watchdog_ = Watchdog::interrupting;
  idle_deadline_ = rt::saturating_add(Clock::now(), settings_.interrupt_grace);
  quiet_deadline_.reset();
  const json::Value params = turn_interrupt_params(thread->second, active_->codex_turn_id);
  Call call;
  call.what = Call::For::interrupt;
  call.method = "turn/interrupt";
  // The call's limit never exceeds the grace, so the grace is reported before the call's timeout.
  call.limit = std::min(settings_.request_timeout, settings_.interrupt_grace);
  call.turn_id = turn_id;
  co_await start_call(std::move(call), params);
}

asio::awaitable<void> Session::respond_permission(const core::PermissionId& id, core::PermissionDecision decision) {
  auto it = permissions_.find(id);
  if (it == permissions_.end()) {
    // An unknown or already-answered permission id gets an error that is not tied to any turn.
    co_await emit_error(fmt::format("permission {} is not pending in this session", id), std::nullopt);
    co_return;
  }
  const PendingPermission permission = it->second;
  // Erased before the write, so a failed write still leaves nothing pending.
  permissions_.erase(it);
  auto written =
      connection_->respond(permission.request_id, permission_response(decision == core::PermissionDecision::deny));
  if (!written) {
    co_await emit_error(fmt::format("answering permission {}: {}", id, written.error()), permission.turn_id);
  }
  // With the last approval answered, the idle and quiet deadlines restart from now; otherwise they
  // stay off.
  arm_watchdog();
}

asio::awaitable<void> Session::on_deadline() {
  // The watchdog state is taken and cleared first, so a second firing finds it off and does
  // nothing.
  const Watchdog was = std::exchange(watchdog_, Watchdog::off);
  idle_deadline_.reset();
  quiet_deadline_.reset();
  if (!active_) co_return;
  auto thread = threads_.find(active_->thread_id);
  if (thread == threads_.end()) co_return;
  const core::TurnId turn_id = active_->turn_id;
  std::string codex_thread = thread->second;
  std::string codex_turn = active_->codex_turn_id;
  switch (was) {
    case Watchdog::interrupting:
      // The interrupt grace ran out without Codex ending the turn, so it is reported cancelled.
      co_await emit_terminal(turn_id, core::TurnState::cancelled);
      break;
    case Watchdog::armed:
      co_await emit_error(fmt::format("codex went silent for {} (no deltas, notifications or{:26}terminal); the turn "
                                      "was marked failed",
                                      compact_duration(settings_.turn_idle), ""),
                          turn_id);
      co_await emit_terminal(turn_id, core::TurnState::failed);
      break;
    case Watchdog::off:
      co_return;
  }
  co_await finish_turn();
  // Once the turn is finished on this side, Codex is also asked to stop it; the result is ignored.
  co_await send_interrupt_best_effort(codex_thread, codex_turn);
}

asio::awaitable<void> Session::on_quiet_notice() {
  quiet_deadline_.reset();
  // No notice is given while an approval is pending, since the turn is then waiting on a person.
  if (!active_ || !permissions_.empty()) co_return;
  const TimePoint now = Clock::now();
  const rt::Duration quiet = now - last_activity_;
  const rt::Duration elapsed = now - active_->started_at;
  if (quiet < settings_.quiet_notice) {
    // Activity came since the last check, so the next check is one full quiet_notice from now
    // rather than from the last activity.
    quiet_deadline_ = rt::saturating_add(now, settings_.quiet_notice);
    co_return;
  }
  // For example, 75 s quiet and 200 s elapsed read as "1m 15s" and "3m 20s", with 75000 and 200000
  // ms in the event.
  core::ProviderEvent notice = ev::QuietNotice{
      active_->turn_id,
      fmt::format("codex has sent nothing for {}; the turn is still running ({} elapsed). Press Stop to end it.",
                  quiet_duration(quiet), quiet_duration(elapsed)),
      whole_ms(quiet), whole_ms(elapsed)};
  co_await emit(std::move(notice));
  // After the first notice, further notices repeat every quiet_tick until activity or the turn's
  // end.
  quiet_deadline_ = rt::saturating_add(now, settings_.quiet_tick);
}

asio::awaitable<void> Session::nothing() { co_return; }

asio::awaitable<bool> Session::handle_inbound(Inbound item) {
  // Only Closed makes this return false and end the loop; every other inbound item keeps it
  // running.
  bool open = true;
  asio::awaitable<void> handled = std::visit(
      base::Overloaded{
          [this](inbound::Notification& note) {
            // Notifications and server requests count as activity even when they name another
            // turn.
            note_activity();
            return handle_notification(parse_notification(note.method, note.params));
          },
          [this](inbound::Request& request) {
            note_activity();
            return handle_request(parse_server_request(request.id, request.method, request.params));
          },
          [this, &open](inbound::Closed& closed) {
            open = false;
            return handle_closed(std::move(closed.reason));
          },
          // Answers (taken by the loop before this), unmatched responses
          // and unreadable lines are not activity.
          [](inbound::Response&) { return nothing(); },
          [](inbound::UnmatchedResponse&) { return nothing(); },
          [this](inbound::Malformed& bad) { return on_unreadable(std::move(bad)); },
      },
      item);
  co_await std::move(handled);
  co_return open;
}

asio::awaitable<void> Session::handle_notification(Notification note) {
  asio::awaitable<void> handled = std::visit(
      base::Overloaded{
          [this](note::AgentMessageDelta& delta) { return on_message_delta(std::move(delta)); },
          [this](note::ReasoningSummaryDelta& reasoning) { return on_reasoning_delta(std::move(reasoning)); },
          [this](note::ReasoningSummaryPartAdded& part) { return matches(part.turn_id) ? close_section() : nothing(); },
          [this](note::Error& error) { return on_error_note(std::move(error)); },
          [this](note::TurnCompleted& done) {
            return matches(done.turn_id) ? handle_completion(std::move(done)) : nothing();
          },
          [this](note::MalformedTurnCompleted& bad) { return on_malformed_completion(std::move(bad)); },
          // Nothing to do for these.
          [](note::ThreadStarted&) { return nothing(); },
          [](note::TurnStarted&) { return nothing(); },
          [](note::Warning&) { return nothing(); },
          [](note::Other&) { return nothing(); },
          [this](note::Malformed& bad) {
            // A reasoning delta of blank text lacks nothing: it has nothing to show.
            return bad.blank ? nothing()
                             : on_unusable(unusable_notification(kCodexPolicy.peer, bad.method, bad.reason));
          },
      },
      note);
  co_await std::move(handled);
}

asio::awaitable<void> Session::on_message_delta(note::AgentMessageDelta delta) {
  if (!matches(delta.turn_id)) co_return;
  // An open thought section is closed first, so its held-back text goes out before reply text.
  co_await close_section();
  const bool empty = delta.delta.empty();
  // join can hold back part of the text for a later delta or flush. A non-empty delta that join
  // holds back entirely emits nothing yet; an empty incoming delta is still forwarded as an empty
  // TextDelta.
  std::string joined = active_->reply.join(std::move(delta.delta));
  if (!joined.empty() || empty) {
    core::ProviderEvent text = ev::TextDelta{active_->turn_id, std::move(joined)};
    co_await emit(std::move(text));
  }
  note_activity();
}

asio::awaitable<void> Session::on_reasoning_delta(note::ReasoningSummaryDelta reasoning) {
  if (!matches(reasoning.turn_id)) co_return;
  if (!active_->section_open) {
    // The section number advances only when a new section starts after an earlier one, and it
    // stops at the uint32 maximum. Trace: the first delta leaves it unchanged. A part-added note
    // then closes the section, so the next delta increments it.
    if (active_->section_seen && active_->section < std::numeric_limits<std::uint32_t>::max()) ++active_->section;
  }
  active_->section_open = active_->section_seen = true;
  std::string joined = active_->thought.join(std::move(reasoning.delta));
  if (!joined.empty()) {
    core::ProviderEvent thought = ev::ThoughtDelta{active_->turn_id, active_->section, std::move(joined)};
    co_await emit(std::move(thought));
  }
  note_activity();
}

asio::awaitable<void> Session::close_section() {
  // A half the section's last delta held has no second half to come.
  if (std::string rest = active_->thought.flush(); !rest.empty()) {
    core::ProviderEvent thought = ev::ThoughtDelta{active_->turn_id, active_->section, std::move(rest)};
    co_await emit(std::move(thought));
  }
  active_->section_open = false;
}

asio::awaitable<void> Session::flush_split() {
  if (!active_) co_return;
  // Both halves are flushed, thought first, before the turn ends or is torn down.
  co_await close_section();
  if (std::string rest = active_->reply.flush(); !rest.empty()) {
    core::ProviderEvent text = ev::TextDelta{active_->turn_id, std::move(rest)};
    co_await emit(std::move(text));
  }
}

asio::awaitable<void> Session::on_unreadable(inbound::Malformed bad) {
  co_await on_unusable(jsonrpc::unreadable_line(kCodexPolicy.peer, bad));
}

asio::awaitable<void> Session::on_unusable(std::string what) {
  // The line's turn is not known; while one is under way it is taken to
  // be that turn's.
  co_await report_unusable(unusable_.take(std::move(what), Clock::now(), active_ || starting_));
}

asio::awaitable<void> Session::report_unusable(std::optional<UnusableLines::Report> report) {
  if (!report) co_return;
  // Every report is logged; it becomes a host-visible failure only when to_thread is set.
  base::log("codex session {}: {}", settings_.agent_id, report->text);
  if (report->to_thread) co_await emit_error(std::move(report->text), std::nullopt);
}

asio::awaitable<void> Session::on_error_note(note::Error error) {
  // An error that Codex will retry is not reported.
  if (error.will_retry) co_return;
  // An error naming no turn counts as the active turn's. One naming another Codex turn, or any
  // error with no active turn, goes out untied to a turn.
  const bool concerns = active_ && (!error.turn_id || *error.turn_id == active_->codex_turn_id);
  if (!concerns) {
    co_await emit_error(std::move(error.message), std::nullopt);
  } else if (active_->last_error != error.message) {
    active_->last_error = error.message;
    co_await emit_error(std::move(error.message), active_->turn_id);
  }
}

asio::awaitable<void> Session::on_malformed_completion(note::MalformedTurnCompleted bad) {
  // Applies when the frame names the active Codex turn or names none.
  if (!active_ || (bad.turn_id && *bad.turn_id != active_->codex_turn_id)) co_return;
  const core::TurnId turn_id = active_->turn_id;
  co_await emit_error(fmt::format("unusable codex terminal frame: {}", bad.reason), turn_id);
  co_await emit_terminal(turn_id, core::TurnState::failed);
  co_await finish_turn();
}

asio::awaitable<void> Session::handle_completion(note::TurnCompleted done) {
  // Only reached through matches(), so active_ is set here.
  const core::TurnId turn_id = active_->turn_id;
  const std::optional<core::TurnState> state = terminal_state(done.status);
  if (!state) {
    // A status with no terminal state and no unrecognised text means the turn is still running, so
    // the completion is ignored.
    if (done.status.kind != TurnStatusKind::other) co_return;  // still in progress
    co_await emit_error(fmt::format("codex reported an unrecognised turn status {}; the{:38}turn was marked failed",
                                    base::quoted(done.status.text), ""),
                        turn_id);
    co_await emit_terminal(turn_id, core::TurnState::failed);
    co_await finish_turn();
    co_return;
  }
  // The completion's error is skipped when an error note already reported the same text.
  if (*state == core::TurnState::failed && done.error && done.error != active_->last_error) {
    co_await emit_error(std::move(*done.error), turn_id);
  }
  co_await emit_terminal(turn_id, *state);
  co_await finish_turn();
}

asio::awaitable<void> Session::handle_request(ServerRequest request) {
  asio::awaitable<void> handled = std::visit(
      base::Overloaded{
          [this](ApprovalRequest& approval) { return handle_approval(std::move(approval)); },
          [this](server_request::UnsupportedApproval& unsupported) { return refuse_approval(std::move(unsupported)); },
          [this](server_request::CurrentTime& clock) {
            answer_current_time(clock.id);
            return nothing();
          },
          [this](server_request::Unsupported& other) {
            refuse_request(other);
            return nothing();
          },
      },
      request);
  co_await std::move(handled);
}

asio::awaitable<void> Session::refuse_approval(server_request::UnsupportedApproval unsupported) {
  (void)connection_->respond_error(unsupported.id, -32601,
                                   fmt::format("Jov does not implement the {} approval response", unsupported.method));
  co_await emit_error(fmt::format("codex requested an unsupported approval ({}); answered{:34}-32601, so the action "
                                  "was not approved",
                                  unsupported.method, ""),
                      std::nullopt);
}

void Session::answer_current_time(std::int64_t id) {
  json::Object now;
  // The write result is ignored; this is an answer to the app-server's request for the current
  // time.
  now.push_back({"currentTimeMs", json::Value(static_cast<std::uint64_t>(base::now_ms()))});
  (void)connection_->respond(id, json::Value(std::move(now)));
}

void Session::refuse_request(const server_request::Unsupported& other) {
  (void)connection_->respond_error(other.id, -32601, fmt::format("Jov does not implement {}", other.method));
}

asio::awaitable<void> Session::handle_approval(ApprovalRequest approval) {
  if (!active_) {
    (void)connection_->respond(approval.request_id, permission_response(true));
    co_await emit_error("codex requested approval with no active turn; declined automatically", std::nullopt);
    co_return;
  }
  if (approval.turn_id && *approval.turn_id != active_->codex_turn_id) {
    (void)connection_->respond(approval.request_id, permission_response(true));
    co_return;
  }
  const core::PermissionId id;
  permissions_.emplace(id, PendingPermission{active_->turn_id, approval.request_id});
  // The summary is cut to 240 characters before it is shown.
  core::PermissionRecord record{id, active_->turn_id, active_->thread_id, base::truncate_chars(approval.summary, 240),
                                core::PermissionStatus::pending};
  core::ProviderEvent asked = ev::PermissionRequest{std::move(record)};
  co_await emit(std::move(asked));
  // With an approval pending, arm_watchdog turns the idle and quiet deadlines off, so a turn may
  // wait on a person without limit.
  arm_watchdog();
}

asio::awaitable<void> Session::take_back_unsent_start(const std::optional<jsonrpc::CallFailed>& seen) {
  if (!starting_) co_return;
  std::optional<std::int64_t> start_call;
  // Finds the outstanding start call, if any; with several, the last one the iteration meets is
  // taken.
  for (const auto& [id, call] : calls_) {
    if (call.what == Call::For::thread_start || call.what == Call::For::turn_start) start_call = id;
  }
  if (!start_call) co_return;
  const std::int64_t id = *start_call;
  // The failure seen by the loop settles the question when it names this call. Otherwise the
  // connection is asked, waiting up to kExitGrace.
  bool unsent = seen && seen->id == id && seen->unsent();
  if (!unsent) {
    const bool never = co_await connection_->never_sent(id, kExitGrace);
    unsent = never;
  }
  if (!unsent) co_return;
  connection_->end_call(id);
  calls_.erase(id);
  // A start that never went out is given back at the front of deferred_ rather than failed, so
  // shutdown returns it with the other waiting turns.
  deferred_.push_front(std::move(starting_->start));
  starting_.reset();
}

asio::awaitable<void> Session::end_on_broken_input(std::string why, std::optional<jsonrpc::CallFailed> seen) {
  // own_end_ makes shutdown return waiting turns for a new app-server instead of failing them.
  own_end_ = true;
  // A turn being started whose line never reached the app-server (it waited
  // behind the line that broke the input, or its own write failed before
  // any of it went out) was never started: the shutdown gives it back with
  // the turns still waiting, after this end is reported.
  co_await take_back_unsent_start(seen);
  // Calls are dropped without settling, so nothing more is written to the broken input.
  for (const auto& [id, call] : calls_) connection_->end_call(id);
  calls_.clear();
  watchdog_ = Watchdog::off;
  idle_deadline_.reset();
  quiet_deadline_.reset();
  std::string message = fmt::format("codex app-server connection failed: {}", why);
  std::optional<core::TurnId> turn_id;
  // A turn still starting takes precedence as the one to fail; the failure carries session_ended.
  if (starting_) {
    turn_id = starting_->start.turn_id;
    starting_.reset();
  } else if (active_) {
    turn_id = active_->turn_id;
    co_await flush_split();
    active_.reset();
  }
  if (turn_id) {
    co_await fail_turn(*turn_id, std::move(message), true);
  } else {
    co_await emit_error(std::move(message), std::nullopt, true);
  }
  // Pending approvals are forgotten without any decline being written.
  permissions_.clear();  // nothing can answer them any more
}

asio::awaitable<void> Session::handle_closed(std::string reason) {
  own_end_ = true;
  // The exit comes with the end of the output (unless the app-server closed
  // its output and lives on). Awaited first: an ending process lets go of
  // its input only by its exit, which may come after its output's end.
  const std::optional<rt::ExitStatus> status = co_await connection_->exit_status(kExitGrace);
  // A turn being started whose line never reached the app-server (it had
  // ended, or closed its input, as the line was written, or ended with the
  // line unread in its input) was never started: the shutdown gives it back
  // once this end is reported.
  const std::optional<jsonrpc::CallFailed> none;
  co_await take_back_unsent_start(none);
  // The calls still out fail as an awaited request would have: the end of
  // the connection, before it is reported.
  while (!calls_.empty()) {
    const std::int64_t id = calls_.begin()->first;
    CallResult closed = std::unexpected(request_error(jsonrpc::Error{
        kCodexPolicy.closed_code, std::string(kCodexPolicy.closed_message), std::nullopt, jsonrpc::Error::Kind::closed}));
    co_await on_answer(id, std::move(closed));
  }
  watchdog_ = Watchdog::off;
  idle_deadline_.reset();
  quiet_deadline_.reset();
  // Say how it ended rather than that it closed.
  co_await connection_->stderr_settled(kStderrSettle);
  // The exit status, when known, replaces the close reason in the message.
  std::string message = fmt::format("codex app-server is gone: {}", status ? status->how() : reason);
  if (std::string tail = connection_->stderr_tail(); !tail.empty()) message += fmt::format(" (stderr: {})", tail);
  if (active_) {
    const core::TurnId turn_id = active_->turn_id;
    co_await flush_split();
    active_.reset();
    co_await fail_turn(turn_id, std::move(message), true);
  } else {
    co_await emit_error(std::move(message), std::nullopt, true);
  }
  permissions_.clear();  // nobody is left to answer
}

asio::awaitable<void> Session::emit(core::ProviderEvent event) {
  // Deltas are batched and flushed once kEventBatch accumulate. Any other event flushes the batch
  // first, so the host sees events in the order they were made.
  if (std::holds_alternative<ev::TextDelta>(event) || std::holds_alternative<ev::ThoughtDelta>(event)) {
    outbox_.push_back(std::move(event));
    if (outbox_.size() >= kEventBatch) co_await flush_events();
    co_return;
  }
  co_await flush_events();
  (void)co_await events_.send(std::move(event));
}

asio::awaitable<void> Session::flush_events() {
  if (outbox_.empty()) co_return;
  auto sent = co_await events_.send_all(outbox_);
  // When the batch cannot be sent, it is discarded.
  if (!sent) outbox_.clear();  // the queue is gone: dropped, as every event is then
}

asio::awaitable<void> Session::emit_error(std::string message, std::optional<core::TurnId> turn_id,
                                          bool session_ended) {
  core::ProviderEvent failure = ev::Failure{std::move(message), std::move(turn_id), session_ended};
  co_await emit(std::move(failure));
}

asio::awaitable<void> Session::emit_terminal(core::TurnId turn_id, core::TurnState state) {
  // Split halves of the ending turn go out before its terminal, and so does any pending
  // unusable-line report.
  if (active_ && active_->turn_id == turn_id) co_await flush_split();
  co_await report_unusable(unusable_.flush());
  core::ProviderEvent finished = ev::TurnFinished{std::move(turn_id), state};
  co_await emit(std::move(finished));
}

asio::awaitable<void> Session::fail_turn(core::TurnId turn_id, std::string message, bool session_ended) {
  co_await emit_error(std::move(message), turn_id, session_ended);
  // The failure reaches the host before the failed terminal.
  co_await emit_terminal(std::move(turn_id), core::TurnState::failed);
}

asio::awaitable<void> Session::finish_turn() {
  // The watchdog is cleared before the active_ check, so stale deadlines stop even with no turn.
  watchdog_ = Watchdog::off;
  idle_deadline_.reset();
  quiet_deadline_.reset();
  if (!active_) co_return;
  const core::TurnId turn_id = active_->turn_id;
  active_.reset();
  // The turn's approvals are declined without waiting: the loop goes on
  // reading the app-server while the declines are written.
  for (auto it = permissions_.begin(); it != permissions_.end();) {
    if (it->second.turn_id == turn_id) {
      (void)connection_->respond(it->second.request_id, permission_response(true));
      it = permissions_.erase(it);
    } else {
      ++it;
    }
  }
}

asio::awaitable<void> Session::send_interrupt_best_effort(const std::string& thread_id, const std::string& turn_id) {
  const json::Value params = turn_interrupt_params(thread_id, turn_id);
  Call call;
  call.what = Call::For::best_effort;
  call.method = "turn/interrupt";
  // The limit is capped by kBestEffortInterrupt; settle ignores any result.
  call.limit = std::min(settings_.request_timeout, kBestEffortInterrupt);
  co_await start_call(std::move(call), params);
}

void Session::arm_watchdog() {
  // Arms only with an active turn and no pending approvals; both deadlines count from now.
  if (active_ && permissions_.empty()) {
    const TimePoint now = Clock::now();
    watchdog_ = Watchdog::armed;
    idle_deadline_ = rt::saturating_add(now, settings_.turn_idle);
    quiet_deadline_ = rt::saturating_add(now, settings_.quiet_notice);
  } else {
    watchdog_ = Watchdog::off;
    idle_deadline_.reset();
    quiet_deadline_.reset();
  }
}

void Session::note_activity() {
  last_activity_ = Clock::now();
  // During the interrupt grace, the idle deadline is left alone so the grace still runs out, and
  // only quiet notices stop. Otherwise activity restarts both deadlines.
  if (watchdog_ == Watchdog::interrupting) {
    quiet_deadline_.reset();
  } else {
    arm_watchdog();
  }
}

}  // namespace jov::providers::codex
