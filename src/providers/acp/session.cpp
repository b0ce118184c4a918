#include "providers/acp/session.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/overloaded.h"
#include "base/text.h"
#include "providers/acp/messages.h"
#include "providers/acp/prompt.h"
#include "providers/acp/turn_bookkeeping.h"
#include "providers/deferred_turns.h"
#include "providers/split_chars.h"
#include "providers/unusable_lines.h"
#include "rt/select.h"
#include "rt/timeout.h"

namespace jov::providers::acp {

namespace asio = boost::asio;
namespace cmd = core::provider_command;
namespace ev = core::provider_event;
using rt::Clock;
using rt::TimePoint;

namespace {

inline constexpr std::string_view client_name = "jov-acp";
inline constexpr std::string_view client_version = "0.0.6";
inline constexpr std::size_t stderr_message_chars = 4096;

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

// Sets `finished` and aborts the session's group however the connection
// task ends (also when it is torn down).
struct FinishOnExit {
  std::shared_ptr<rt::TaskGroup> tasks;
  rt::Event finished;
  ~FinishOnExit() {
    tasks->abort();
    finished.set();
  }
};

RpcError closed_error() {
  return RpcError{kAcpPolicy.closed_code, std::string(kAcpPolicy.closed_message), std::nullopt, RpcError::Kind::closed};
}

// How the agent went, once its output ended.
struct Gone {
  std::optional<std::string> how;  // "exited with status 3", ...; nullopt while it runs
  std::string stderr_note;         // "; stderr: {tail}", or empty when it said nothing
};

// Waits, after a clean end of the output, up to `settle` for the agent's
// exit (which comes with it, unless the agent closed its output and lives
// on) and for the rest of its standard error.
asio::awaitable<Gone> how_it_went(jsonrpc::LineChannel& transport, const ConnectionEnd& end, rt::Duration settle) {
  Gone gone;
  std::optional<rt::ExitStatus> status = transport.end->status();
  if (!status && end.clean) status = co_await transport.end->wait(settle);
  if (status) {
    gone.how = status->how();
    (void)co_await rt::timeout(settle, transport.stderr_done.wait());
  }
  const std::string tail = transport.tail->joined(stderr_message_chars);
  if (!blank(tail)) gone.stderr_note = fmt::format("; stderr: {}", tail);
  co_return gone;
}

// The session: all its state, on the connection task.
class Session {
 public:
  Session(SessionParts& parts, std::shared_ptr<jsonrpc::Peer> conn, rt::Receiver<jsonrpc::Incoming> items)
      : p_(parts), conn_(std::move(conn)), items_(std::move(items)) {}
  // The lines still counted are logged however the session ends (run()
  // tells them, unless its task was torn down).
  ~Session() {
    if (auto rest = unusable_.flush()) base::log("ACP session {}: {}", p_.agent_id, rest->text);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // How the loop ended, for the clean-up.
  bool ready() const { return ready_; }
  bool abandoned() const { return abandoned_; }
  // The end of the agent's output, when it came.
  const std::optional<ConnectionEnd>& agent_end() const { return agent_end_; }
  // The turns still held back, oldest first.
  DeferredTurns take_deferred() { return std::exchange(deferred_, {}); }

  asio::awaitable<void> run(const asio::any_io_executor& ex) {
    auto [failures_tx, failures_rx] = rt::unbounded_channel<jsonrpc::CallFailed>(ex);
    failures_tx_.emplace(std::move(failures_tx));
    failures_.emplace(std::move(failures_rx));
    if (co_await handshake()) co_await loop(ex);
    // No more of the agent's lines are read: the last of them are told.
    co_await report_unusable(unusable_.flush());
  }

  // The clean-up's end of a turn still running; `gone`: how the agent went,
  // when its output ended.
  asio::awaitable<bool> end_running_turn(const std::optional<Gone>& gone) {
    if (!turn_) co_return false;
    auto broke = p_.transport.input.failure();
    std::optional<std::string> text;
    if (broke) {
      text = input_failed_text(*broke);
    } else if (gone && gone->how) {
      text = fmt::format("ACP agent {} before the turn finished{}", *gone->how, gone->stderr_note);
    } else {
      text = fmt::format("ACP connection closed before the turn finished{}", gone ? gone->stderr_note : "");
    }
    co_await finish_turn(core::TurnState::failed, std::move(text), true);
    co_return true;
  }

  asio::awaitable<void> emit(core::ProviderEvent event) { (void)co_await p_.events.send(std::move(event)); }

 private:
  struct Permission {
    core::TurnId turn_id;
    json::Value request_id;
    std::vector<PermissionOption> options;
  };
  struct Turn {
    core::TurnId id;
    core::ThreadId thread;
    TimePoint started;
    TimePoint last_activity;  // the agent's last update or request in the turn
    TimePoint progress_at;    // the watchdog's idle clock starts here
    TimePoint watch_at;       // the watchdog's next look
    std::optional<std::int64_t> prompt_call;
    TimePoint prompt_deadline;
    std::optional<TimePoint> cancel_deadline;  // set by an Interrupt
    ThoughtSections sections;
    // Characters split between chunks, joined (split_chars.h), and the
    // section of the last thought chunk, for a half still held at the end.
    SplitChars reply;
    SplitChars thought;
    std::uint32_t thought_section = 0;
    // The command, for a turn whose prompt never reached the agent: it is
    // given back as the session ends.
    cmd::StartTurn start;
  };

  // --- handshake ---

  // False when the factory no longer waits for the reply.
  bool reply(HandshakeReply r) { return std::move(p_.handshake).send(std::move(r)).has_value(); }
  bool fail_handshake(core::ProviderError e) {
    HandshakeReply r = std::unexpected(std::move(e));
    (void)reply(std::move(r));
    return false;
  }

  // One request of the handshake: its answer, read from the queue like the
  // rest, or the deadline, the end of the connection, or the factory
  // giving up (nullopt).
  asio::awaitable<std::optional<jsonrpc::Reply>> ask(std::string_view method, const json::Value& params) {
    auto id = conn_->try_call(method, params, *failures_tx_);
    if (!id) co_return jsonrpc::Reply(std::unexpected(std::move(id.error())));
    const TimePoint deadline = rt::saturating_add(Clock::now(), p_.limits.request);
    rt::Select select(*items_, *failures_, p_.abandon);
    for (;;) {
      auto picked = co_await select.next_until(deadline);
      if (!picked) {
        conn_->end_call(*id);
        co_return jsonrpc::Reply(std::unexpected(
            RpcError{RpcError::internal_error, "timed out", std::nullopt, RpcError::Kind::deadline}));
      }
      if (picked->index() == 2) {
        abandoned_ = true;
        co_return std::nullopt;
      }
      if (picked->index() == 1) {
        if (auto& failed = std::get<1>(*picked)) co_return jsonrpc::Reply(std::unexpected(failed->error));
        continue;
      }
      auto& item = std::get<0>(*picked);
      if (!item) item.emplace(ConnectionEnd{});
      if (auto* answer = std::get_if<jsonrpc::incoming::Response>(&*item); answer && is_call(*answer, *id)) {
        conn_->end_call(*id);
        co_return std::move(answer->reply);
      }
      if (std::holds_alternative<ConnectionEnd>(*item)) {
        agent_end_ = std::move(std::get<ConnectionEnd>(*item));
        co_return jsonrpc::Reply(std::unexpected(closed_error()));
      }
      co_await handle_item(std::move(*item));
    }
  }

  // "ACP {method} failed: {error}", or, when the agent went before it
  // answered, how it went and what its standard error said.
  asio::awaitable<std::string> failed_text(std::string_view method, const RpcError& error) {
    if (agent_end_) {
      Gone gone = co_await how_it_went(p_.transport, *agent_end_, p_.limits.cleanup_wait);
      if (gone.how) co_return fmt::format("ACP {} failed: the agent {} before answering{}", method, *gone.how, gone.stderr_note);
      co_return fmt::format("ACP {} failed: {}{}", method, error.to_string(), gone.stderr_note);
    }
    co_return fmt::format("ACP {} failed: {}", method, error.to_string());
  }

  asio::awaitable<bool> handshake() {
    const auto request_secs = std::chrono::duration_cast<std::chrono::seconds>(p_.limits.request).count();
    const json::Value init_params = initialize_params(client_name, client_version);
    auto init = co_await ask("initialize", init_params);
    if (!init) co_return false;
    if (!*init && init->error().kind == RpcError::Kind::deadline) {
      co_return fail_handshake(
          core::ProviderError::process(fmt::format("ACP initialize timed out after {}s", request_secs)));
    }
    if (!*init) {
      co_return fail_handshake(core::ProviderError::process(co_await failed_text("initialize", init->error())));
    }
    auto answer = read_initialize_answer(**init);
    if (!answer) {
      co_return fail_handshake(core::ProviderError::protocol(fmt::format("ACP initialize failed: {}", answer.error())));
    }
    if (answer->protocol_version != protocol_version) {
      co_return fail_handshake(core::ProviderError::protocol(
          fmt::format("ACP agent negotiated protocol version {}, expected 1", answer->protocol_version)));
    }

    const json::Value new_params = new_session_params(p_.cwd.string());
    auto created = co_await ask("session/new", new_params);
    if (!created) co_return false;
    if (!*created && created->error().kind == RpcError::Kind::deadline) {
      co_return fail_handshake(
          core::ProviderError::process(fmt::format("ACP session/new timed out after {}s", request_secs)));
    }
    if (!*created) {
      co_return fail_handshake(core::ProviderError::protocol(co_await failed_text("session/new", created->error())));
    }
    auto session = read_new_session_answer(**created);
    if (!session) {
      co_return fail_handshake(
          core::ProviderError::protocol(fmt::format("ACP session/new failed: {}", session.error())));
    }
    session_id_ = session->session_id;
    // Failures of these requests change nothing: the agent keeps its choice.
    if (session->config_options) {
      for (auto& [config_id, value] : config_changes(*session->config_options, p_.settings)) {
        const json::Value params = set_config_option_params(session_id_, config_id, value);
        auto set = co_await ask("session/set_config_option", params);
        if (!set) co_return false;
      }
    }

    HandshakeReply ok;
    if (!reply(std::move(ok))) {  // the factory gave up
      abandoned_ = true;
      co_return false;
    }
    ready_ = true;
    core::ProviderEvent ready = ev::SessionReady{p_.agent_id.str()};
    co_await emit(std::move(ready));
    co_return !agent_end_;  // an agent gone during the handshake is not served
  }

  // --- the loop ---

  asio::awaitable<void> loop(const asio::any_io_executor& ex) {
    rt::Interval timer(ex, TimePoint::max(), rt::Duration::max());
    TimePoint armed = TimePoint::max();
    rt::Select select(p_.commands, *items_, *failures_, timer);
    for (;;) {
      // A line to the agent failed or was refused (during the handshake, or
      // as a turn began): nothing more can reach it.
      if (broken_ || p_.transport.input.failure()) co_return;
      if (!turn_ && !deferred_.empty() && !program_gone() && !conn_->closed()) {
        co_await begin(std::move(*deferred_.pop()));
        if (broken_) co_return;
        continue;
      }
      // One timer: the earliest of the turn's deadlines. A later or cleared
      // one lets it fire early; the turn's clocks are checked then.
      const TimePoint want = next_deadline().value_or(TimePoint::max());
      if (want < armed) {
        timer = rt::Interval(ex, want, rt::Duration::max());
        armed = want;
      }
      auto picked = co_await select.next();
      switch (picked.index()) {
        case 0: {
          auto& command = std::get<0>(picked);
          if (!command) co_return;
          bool shut_down = false;
          asio::awaitable<void> handled = std::visit(
              base::Overloaded{
                  [this](cmd::StartTurn& start) { return start_turn(std::move(start)); },
                  [this](cmd::Interrupt& stop) { return interrupt(stop.turn_id); },
                  [this](cmd::AnswerPermission& answer) { return answer_permission(answer); },
                  [this, &shut_down](cmd::Shutdown&) {
                    shut_down = true;
                    return shutdown();
                  },
              },
              *command);
          co_await std::move(handled);
          if (shut_down) co_return;
          break;
        }
        case 1: {
          auto& item = std::get<1>(picked);
          if (!item) item.emplace(ConnectionEnd{});
          if (auto* end = std::get_if<ConnectionEnd>(&*item)) {
            agent_end_ = std::move(*end);
            co_return;
          }
          co_await handle_item(std::move(*item));
          break;
        }
        case 2:
          // A line to the agent failed: its input is closed.
          broken_ = true;
          if (auto& failed = std::get<2>(picked); failed && failed->unsent()) take_back(failed->id);
          break;
        case 3:
          armed = TimePoint::max();
          co_await report_unusable(unusable_.due(Clock::now()));
          co_await on_timer();
          break;
      }
      if (broken_ || p_.transport.input.failure()) co_return;
    }
  }

  std::optional<TimePoint> next_deadline() const {
    const std::optional<TimePoint> summary = unusable_.due_at();
    if (!turn_) return summary;
    TimePoint at = std::min(turn_->watch_at, turn_->prompt_deadline);
    if (turn_->cancel_deadline) at = std::min(at, *turn_->cancel_deadline);
    return summary ? std::min(at, *summary) : at;
  }

  // --- the agent's messages ---

  static bool is_call(const jsonrpc::incoming::Response& answer, std::int64_t id) {
    return answer.id.kind() == json::Kind::unsigned_int && answer.id.as_unsigned() == static_cast<std::uint64_t>(id);
  }

  static asio::awaitable<void> nothing() { co_return; }

  // One of the agent's messages, by kind (the end of the connection is the
  // loop's, never handed here).
  asio::awaitable<void> handle_item(jsonrpc::Incoming item) {
    namespace in = jsonrpc::incoming;
    asio::awaitable<void> handled = std::visit(
        base::Overloaded{
            [this](in::Response& answer) { return on_answer(std::move(answer)); },
            [this](in::Notification& note) {
              return note.method == "session/update" ? on_session_update(std::move(note.params)) : nothing();
            },
            [this](in::Request& request) { return on_request(std::move(request)); },
            // Answers nobody waits for any more are dropped (the reader
            // reports answers to no request of ours as lines of no use).
            [](in::UnmatchedResponse&) { return nothing(); },
            [this](in::Malformed& bad) { return on_unreadable(std::move(bad)); },
            [](in::Closed&) { return nothing(); },
        },
        item);
    co_await std::move(handled);
  }

  asio::awaitable<void> on_answer(jsonrpc::incoming::Response answer) {
    if (turn_ && turn_->prompt_call && is_call(answer, *turn_->prompt_call)) {
      co_await on_prompt_answer(std::move(answer.reply));
    } else {
      (void)conn_->deliver(std::move(answer));  // an answer nobody waits for any more is dropped
    }
  }

  asio::awaitable<void> on_request(jsonrpc::incoming::Request request) {
    if (request.method == "session/request_permission") {
      co_await on_permission_request(std::move(request.id), request.params);
    } else {
      (void)owe(jsonrpc::error_line(request.id, RpcError::method_not_found, "Method not found"));
    }
  }

  void touch() {
    const TimePoint now = Clock::now();
    turn_->last_activity = now;
    turn_->progress_at = now;
    turn_->watch_at = rt::saturating_add(now, watchdog_step(p_.timing, {}, {}, has_permission()).wait);
  }

  asio::awaitable<void> on_session_update(json::Value params) {
    auto update = read_session_update(params);
    if (!update) {
      co_await on_unusable(unusable_notification(kAcpPolicy.peer, "session/update", update.error()));
      co_return;
    }
    if (update->session_id != session_id_ || !turn_) co_return;
    touch();
    if (update->kind == "agent_message_chunk") {
      co_await close_section();
      if (update->text) {
        const bool empty = update->text->empty();
        std::string text = turn_->reply.join(std::move(*update->text));
        if (!text.empty() || empty) {
          core::ProviderEvent delta = ev::TextDelta{turn_->id, std::move(text)};
          co_await emit(std::move(delta));
        }
      }
    } else if (update->kind == "agent_thought_chunk" && update->text) {
      const bool empty = update->text->empty();
      std::string text = turn_->thought.join(std::move(*update->text));
      if (!text.empty() || empty) {
        turn_->thought_section = turn_->sections.next();
        core::ProviderEvent delta = ev::ThoughtDelta{turn_->id, turn_->thought_section, std::move(text)};
        co_await emit(std::move(delta));
      }
    }
  }

  asio::awaitable<void> on_unreadable(jsonrpc::incoming::Malformed bad) {
    co_await on_unusable(jsonrpc::unreadable_line(kAcpPolicy.peer, bad));
  }

  // A line that could not be read or used (`what`): logged, and told to the
  // thread while a turn runs (its turn is not known; it is taken to be that
  // turn's, which goes on); past the first few, counted (UnusableLines).
  asio::awaitable<void> on_unusable(std::string what) {
    co_await report_unusable(unusable_.take(std::move(what), Clock::now(), turn_.has_value()));
  }

  asio::awaitable<void> report_unusable(std::optional<UnusableLines::Report> report) {
    if (!report) co_return;
    base::log("ACP session {}: {}", p_.agent_id, report->text);
    if (!report->to_thread) co_return;
    core::ProviderEvent failure = ev::Failure{std::move(report->text), std::nullopt, false};
    co_await emit(std::move(failure));
  }

  // Reply text came: the reasoning section ends, and a half its last chunk
  // held goes out as U+FFFD.
  asio::awaitable<void> close_section() {
    if (std::string rest = turn_->thought.flush(); !rest.empty()) {
      core::ProviderEvent delta = ev::ThoughtDelta{turn_->id, turn_->thought_section, std::move(rest)};
      co_await emit(std::move(delta));
    }
    turn_->sections.close();
  }

  // The halves the running turn's chunks still hold, as U+FFFD: the turn is
  // ending.
  asio::awaitable<void> flush_split() {
    co_await close_section();
    if (std::string rest = turn_->reply.flush(); !rest.empty()) {
      core::ProviderEvent delta = ev::TextDelta{turn_->id, std::move(rest)};
      co_await emit(std::move(delta));
    }
  }

  asio::awaitable<void> on_permission_request(json::Value request_id, const json::Value& params) {
    PermissionAsk ask = read_permission_ask(params);
    if (!turn_) {
      (void)owe(jsonrpc::result_line(request_id, permission_outcome(std::nullopt)));
      co_return;
    }
    std::string title = ask.title ? *ask.title : ask.name ? *ask.name : std::string("ACP permission request");
    core::PermissionRecord record{core::PermissionId(), turn_->id, turn_->thread, std::move(title),
                                  core::PermissionStatus::pending};
    const core::PermissionId id = record.id;
    permissions_.insert_or_assign(id, Permission{turn_->id, request_id, std::move(ask.options)});
    touch();
    core::ProviderEvent asked = ev::PermissionRequest{std::move(record)};
    if (!co_await p_.events.send(std::move(asked))) {
      // Nobody is left to decide.
      permissions_.erase(id);
      (void)owe(jsonrpc::result_line(request_id, permission_outcome(std::nullopt)));
    }
  }

  bool has_permission() const {
    return turn_ && std::any_of(permissions_.begin(), permissions_.end(),
                                [this](const auto& entry) { return entry.second.turn_id == turn_->id; });
  }

  // Answers every permission of the turn "cancelled", without waiting.
  void cancel_permissions(const core::TurnId& turn) {
    for (auto it = permissions_.begin(); it != permissions_.end();) {
      if (it->second.turn_id != turn) {
        ++it;
        continue;
      }
      if (!broken_) (void)owe(jsonrpc::result_line(it->second.request_id, permission_outcome(std::nullopt)));
      it = permissions_.erase(it);
    }
  }

  // A line the session owes the agent (an answer to its request) or that
  // follows such answers (session/cancel): queued without waiting and never
  // refused for room, so the session goes on reading the agent while it is
  // written (an agent that reports each answer as it reads it stops reading
  // while its own writes wait), and a burst of the session's own answers is
  // not taken for an agent that does not read; only the write deadline is.
  // A closed input breaks the session.
  std::expected<void, RpcError> owe(std::string line) {
    auto queued = conn_->post_owed(std::move(line), *failures_tx_);
    if (!queued) broken_ = true;
    return queued;
  }

  std::expected<void, RpcError> send_cancel() {
    const json::Value params = cancel_params(session_id_);
    return owe(jsonrpc::notification_line("session/cancel", &params));
  }

  // --- turns ---

  // The agent has exited; its last output may still be on its way, then
  // the session ends.
  bool program_gone() const { return p_.transport.end->status().has_value(); }

  asio::awaitable<void> start_turn(cmd::StartTurn start) {
    if ((turn_ && turn_->cancel_deadline) || !deferred_.empty() || program_gone() || conn_->closed()) {
      // The running turn is being cancelled: this one starts when it ends,
      // at the latest when its cancel deadline passes, behind any turn
      // already waiting. Or the agent has gone: the session gives this one
      // back as it ends.
      deferred_.push(std::move(start));
      co_return;
    }
    co_await begin(std::move(start));
  }

  asio::awaitable<void> begin(cmd::StartTurn start) {
    if (turn_) {
      core::ProviderEvent busy = ev::Failure{"ACP provider already has an active turn", start.turn_id, false};
      co_await emit(std::move(busy));
      co_return;
    }
    const json::Value params = prompt_params(session_id_, prompt_blocks(start.text, start.attachments));
    auto id = conn_->try_call("session/prompt", params, *failures_tx_);
    if (!id) {
      // Refused: the agent's input is closed (nothing can reach it any more)
      // or its connection has ended (its end is on its way). Nothing of the
      // prompt reached it: the turn waits, first, to be given back as the
      // session ends.
      if (id.error().kind == RpcError::Kind::unsent) broken_ = true;
      deferred_.push_front(std::move(start));
      co_return;
    }
    const TimePoint now = Clock::now();
    turn_.emplace(Turn{start.turn_id, start.thread_id, now, now, now, now, *id, now, std::nullopt, {}, {}, {}, 0,
                       std::move(start)});
    touch();
    // The idle limit may be set near the clock's range: the sums saturate.
    turn_->prompt_deadline = rt::saturating_add(rt::saturating_add(now, p_.timing.turn_idle), std::chrono::seconds(60));
  }

  // The running turn, whose prompt (call `prompt`) never reached the agent,
  // was never started: it waits, first, with the turns held back, and is
  // given back with them as the session ends. The session is ending: its
  // input is closed.
  void take_back(std::int64_t prompt) {
    if (!turn_ || turn_->prompt_call != prompt) return;
    conn_->end_call(prompt);
    cancel_permissions(turn_->id);
    deferred_.push_front(std::move(turn_->start));
    turn_.reset();
  }

 public:
  // For the clean-up of a session that ended on its own: when the running
  // turn's prompt never reached the agent (its line failed, or was still
  // queued, when the input closed), the turn is taken back. Closes the
  // agent's input and waits up to `limit` for its writer.
  asio::awaitable<void> take_back_unsent_prompt(rt::Duration limit) {
    if (!turn_ || !turn_->prompt_call) co_return;
    const std::int64_t prompt = *turn_->prompt_call;
    const bool unsent = co_await conn_->never_sent(prompt, *failures_, limit);
    if (unsent) take_back(prompt);
  }

 private:

  asio::awaitable<void> on_prompt_answer(jsonrpc::Reply reply) {
    PromptEnd end = prompt_end_for(reply);
    co_await finish_turn(end.state, std::move(end.message));
  }

  asio::awaitable<void> interrupt(const core::TurnId& turn) {
    if (deferred_.cancel(turn)) {
      // Held back behind a cancel: it never reached the agent.
      core::ProviderEvent cancelled = ev::TurnFinished{turn, core::TurnState::cancelled};
      co_await emit(std::move(cancelled));
      co_return;
    }
    if (!turn_ || turn_->id != turn) co_return;
    cancel_permissions(turn);
    turn_->cancel_deadline = rt::saturating_add(Clock::now(), cancel_grace);
    if (auto sent = send_cancel(); !sent) {
      core::ProviderEvent failed =
          ev::Failure{fmt::format("ACP session/cancel failed: {}", sent.error().to_string()), turn, false};
      co_await emit(std::move(failed));
    }
  }

  asio::awaitable<void> answer_permission(const cmd::AnswerPermission& answer) {
    auto it = permissions_.find(answer.permission_id);
    if (it == permissions_.end()) {
      core::ProviderEvent failed =
          ev::Failure{fmt::format("ACP permission {} is not pending in this session", answer.permission_id.str()),
                      std::nullopt, false};
      co_await emit(std::move(failed));
      co_return;
    }
    Permission permission = std::move(it->second);
    permissions_.erase(it);
    const bool deny = answer.decision != core::PermissionDecision::allow_once;
    (void)owe(jsonrpc::result_line(permission.request_id,
                                   permission_outcome(choose_permission_option(permission.options, deny))));
  }

  asio::awaitable<void> shutdown() {
      if (!turn_) co_return;
    std::optional<std::string> no_message;
    co_await finish_turn(core::TurnState::interrupted, std::move(no_message), false, true);
  }

  asio::awaitable<void> on_timer() {
    if (!turn_) co_return;
    const TimePoint now = Clock::now();
    if (turn_->cancel_deadline && now >= *turn_->cancel_deadline) {
      std::optional<std::string> no_message;
      co_await finish_turn(core::TurnState::cancelled, std::move(no_message));
      co_return;
    }
    if (now >= turn_->prompt_deadline) {
      const auto secs =
          std::chrono::duration_cast<std::chrono::seconds>(turn_->prompt_deadline - turn_->started).count();
      std::optional<std::string> text = fmt::format("ACP session/prompt timed out after {}s", secs);
      co_await finish_turn(core::TurnState::failed, std::move(text), false, true);
      co_return;
    }
    if (now < turn_->watch_at) co_return;
    const bool pending = has_permission();
    const rt::Duration since = now - turn_->progress_at;
    const WatchdogStep step = watchdog_step(p_.timing, since, now - turn_->last_activity, pending);
    if (pending) turn_->progress_at = now;
    if (step.kind == WatchdogStep::Kind::fail) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      // The agent may still be working on it; tell it to stop so that its
      // late updates are not taken for the next turn's.
      std::optional<std::string> text = fmt::format("ACP turn was idle for {}s; failing it", secs);
      co_await finish_turn(core::TurnState::failed, std::move(text), false, true);
      co_return;
    }
    if (step.kind == WatchdogStep::Kind::notify) {
      const rt::Duration quiet = now - turn_->last_activity;
      const rt::Duration elapsed = now - turn_->started;
      core::ProviderEvent notice =
          ev::QuietNotice{turn_->id, quiet_notice_text(quiet, elapsed), whole_millis(quiet), whole_millis(elapsed)};
      (void)p_.events.try_send(std::move(notice));  // dropped when the queue is full
    }
    turn_->watch_at = rt::saturating_add(now, std::max<rt::Duration>(step.wait, std::chrono::milliseconds(1)));
  }

  // Ends the running turn: its prompt's answer is no longer awaited, its
  // permissions are answered "cancelled", then Failure {message} (when
  // given) and TurnFinished go out. `cancel`: the agent may still be
  // working on it, so session/cancel is queued to it first (before the next
  // turn's session/prompt can go out, which it would otherwise stop).
  asio::awaitable<void> finish_turn(core::TurnState state, std::optional<std::string> message,
                                    bool session_ended = false, bool cancel = false) {
    if (!turn_) co_return;
    const core::TurnId id = turn_->id;
    if (turn_->prompt_call) conn_->end_call(*turn_->prompt_call);
    co_await flush_split();
    co_await report_unusable(unusable_.flush());
    turn_.reset();
    cancel_permissions(id);
    if (cancel && !broken_) (void)send_cancel();
    if (message) {
      core::ProviderEvent failure = ev::Failure{std::move(*message), id, session_ended};
      co_await emit(std::move(failure));
    }
    core::ProviderEvent finished = ev::TurnFinished{id, state};
    co_await emit(std::move(finished));
  }

  SessionParts& p_;
  std::shared_ptr<jsonrpc::Peer> conn_;
  std::optional<rt::Receiver<jsonrpc::Incoming>> items_;
  std::optional<rt::UnboundedSender<jsonrpc::CallFailed>> failures_tx_;
  std::optional<rt::Receiver<jsonrpc::CallFailed>> failures_;
  std::string session_id_;
  bool ready_ = false;
  bool abandoned_ = false;
  bool broken_ = false;  // a line to the agent was refused or failed
  std::optional<ConnectionEnd> agent_end_;
  std::optional<Turn> turn_;
  std::map<core::PermissionId, Permission> permissions_;
  DeferredTurns deferred_;
  UnusableLines unusable_{std::string(kAcpPolicy.peer)};
};

}  // namespace

std::vector<std::pair<std::string, std::string>> config_changes(const std::vector<SessionConfigOption>& options,
                                                                const AcpSessionSettings& settings) {
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& o : options) {
    if (o.kind != "select" || !o.category) continue;
    const std::optional<std::string>* wanted = nullptr;
    if (*o.category == "model") wanted = &settings.model;
    if (*o.category == "thought_level") wanted = &settings.thought_level;
    if (wanted == nullptr || !*wanted || blank(**wanted)) continue;
    const std::string& want = **wanted;
    if (o.current_value && base::ascii_iequals(*o.current_value, want)) continue;
    for (const auto& choice : o.choices) {
      if (base::ascii_iequals(choice.value, want) || base::ascii_iequals(choice.name, want)) {
        changes.emplace_back(o.id, choice.value);
        break;
      }
    }
  }
  return changes;
}

namespace {

// Answers each turn the session held back or that was queued behind its end,
// closing the command queue first so that none can join them: one stopped
// meanwhile as cancelled; the others, when the session ended on its own
// (`own_end`: its end was reported before), given back for a new agent to
// run, else failed (a failure, then the turn finished as failed). The
// connection is gone, so the other commands have nothing left to stop,
// answer or shut down.
asio::awaitable<void> settle_unstarted_turns(Session& session, DeferredTurns waiting,
                                             rt::Receiver<core::ProviderCommand>& commands, bool own_end) {
  Unstarted owed = take_unstarted(waiting, {}, commands);
  for (auto& stopped : owed.cancelled) {
    core::ProviderEvent cancelled = ev::TurnFinished{std::move(stopped), core::TurnState::cancelled};
    co_await session.emit(std::move(cancelled));
  }
  for (auto& start : owed.turns) {
    std::string why = "ACP connection closed before the turn started";
    if (own_end) {
      core::ProviderEvent returned = ev::TurnReturned{start.turn_id, std::move(why)};
      co_await session.emit(std::move(returned));
      continue;
    }
    core::ProviderEvent failed = ev::Failure{std::move(why), start.turn_id, false};
    co_await session.emit(std::move(failed));
    core::ProviderEvent finished = ev::TurnFinished{start.turn_id, core::TurnState::failed};
    co_await session.emit(std::move(finished));
  }
}

// Gives the agent up to cleanup_wait to see the end of its input, then up to
// cleanup_wait to exit; then kills it if it has not and reaps it.
asio::awaitable<void> let_the_agent_go(jsonrpc::LineChannel& transport, const AcpLimits& limits) {
  {
    auto closed = transport.input.done().wait();
    (void)co_await rt::timeout(limits.cleanup_wait, std::move(closed));
  }
  {
    auto exit = transport.child.wait();
    (void)co_await rt::timeout(limits.cleanup_wait, std::move(exit));
  }
  transport.child.kill();
  (void)transport.child.try_wait();
}

}  // namespace

asio::awaitable<void> connection_task(SessionParts parts) {
  const auto ex = co_await asio::this_coro::executor;
  FinishOnExit guard{parts.tasks, parts.finished};
  auto conn = std::make_shared<jsonrpc::Peer>(kAcpPolicy, parts.transport.input);
  // The reader hands agent messages to the queue this task reads; a reader
  // that could not start leaves the queue closed, an end at once.
  auto [inbox, items] = jsonrpc::queue_inbox(ex, kAcpPolicy.inbound_capacity);
  (void)conn->start(*parts.tasks, std::move(parts.transport.output), std::move(inbox), parts.transport.end);

  Session session(parts, conn, std::move(items));
  co_await session.run(ex);
  const bool ready = session.ready();
  const bool abandoned = session.abandoned();
  const bool agent_gone = session.agent_end().has_value();
  std::optional<Gone> gone;
  if (agent_gone && ready && !abandoned) {
    gone = co_await how_it_went(parts.transport, *session.agent_end(), parts.limits.cleanup_wait);
  }
  // Ended on its own (not by Shutdown or a dropped handle): its end is
  // reported below, before the turns it never started are given back.
  const bool own_end = agent_gone || parts.transport.input.failure().has_value();
  bool told_ended = false;
  if (ready && !abandoned) {
    if (own_end) co_await session.take_back_unsent_prompt(parts.limits.cleanup_wait);
    told_ended = co_await session.end_running_turn(gone);
    if (auto broke = parts.transport.input.failure(); broke && !told_ended) {
      // The agent's input broke while no turn ran: the session is over all the same.
      core::ProviderEvent failed = ev::Failure{fmt::format("ACP connection failed: {}", *broke), std::nullopt, true};
      co_await session.emit(std::move(failed));
      told_ended = true;
    }
  }
  conn->close();

  if (abandoned || !ready) {  // the factory reports the failure; nothing was served
    parts.transport.child.kill();
    co_await parts.tasks->stop(std::chrono::milliseconds(0));
    co_return;
  }

  if (!own_end) co_await settle_unstarted_turns(session, session.take_deferred(), parts.commands, false);
  co_await let_the_agent_go(parts.transport, parts.limits);

  const ConnectionEnd end = agent_gone ? *session.agent_end() : ConnectionEnd{};
  if (!end.clean) {
    const std::string tail = parts.transport.tail->joined(stderr_message_chars);
    std::string message = blank(tail) ? fmt::format("ACP connection failed: {}", end.reason)
                                      : fmt::format("ACP connection failed: {}; stderr: {}", end.reason, tail);
    core::ProviderEvent failed = ev::Failure{std::move(message), std::nullopt, true};
    co_await session.emit(std::move(failed));
    told_ended = true;
  }
  if (agent_gone && !told_ended) {
    std::string text = gone && gone->how ? fmt::format("ACP agent {}; the session was closed{}", *gone->how, gone->stderr_note)
                                         : std::string("ACP agent closed its output; the session was closed");
    core::ProviderEvent ended = ev::Failure{std::move(text), std::nullopt, true};
    co_await session.emit(std::move(ended));
  }
  if (own_end) co_await settle_unstarted_turns(session, session.take_deferred(), parts.commands, true);
  co_await parts.tasks->stop(std::chrono::milliseconds(200));
}

}  // namespace jov::providers::acp
