#include "providers/acp/session.h"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "providers/deferred_turns.h"
#include "providers/acp/callbacks.h"
#include "providers/acp/messages.h"
#include "providers/acp/prompt.h"
#include "providers/acp/race.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace jov::providers::acp {

namespace asio = boost::asio;
namespace cmd = core::provider_command;
namespace ev = core::provider_event;

namespace {

inline constexpr std::string_view client_name = "jov-acp";
inline constexpr std::string_view client_version = "0.0.6";
inline constexpr std::size_t stderr_message_chars = 4096;

bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

// Aborts the session's group and its serving task if the connection task is
// torn down before it stopped them itself.
struct AbortOnExit {
  std::shared_ptr<rt::TaskGroup> tasks;
  rt::Event finished;
  std::shared_ptr<Shared>* shared = nullptr;  // released before `finished` is set
  rt::Task<ConnectionEnd> serve;              // a handle of its own
  ~AbortOnExit() {
    tasks->abort();
    if (serve.valid()) serve.abort();
    if (shared != nullptr) shared->reset();
    finished.set();
  }
};

asio::awaitable<ConnectionEnd> serve_and_mark(std::shared_ptr<RpcConnection> conn,
                                              rt::Receiver<jsonrpc::Incoming> items, rt::Event served) {
  struct Mark {
    rt::Event e;
    ~Mark() { e.set(); }
  } mark{std::move(served)};
  co_return co_await conn->serve(std::move(items));
}

class Connection {
 public:
  Connection(asio::any_io_executor ex, SessionParts& parts, std::shared_ptr<RpcConnection> conn, rt::Event served)
      : ex_(std::move(ex)), p_(parts), conn_(std::move(conn)), served_(std::move(served)) {}

  bool ready() const { return ready_; }
  // The turns still held back behind a cancel, oldest first.
  std::vector<cmd::StartTurn> take_deferred() { return deferred_.take_all(); }

  // Handshake then command loop; returns when the session should end.
  asio::awaitable<void> run() {
    bool ok = co_await handshake();
    if (!ok) co_return;
    co_await command_loop();
  }

 private:
  // False when the factory no longer waits for the reply.
  bool reply(HandshakeReply r) {
    auto sent = std::move(p_.handshake).send(std::move(r));
    return sent.has_value();
  }

  bool fail_handshake(core::ProviderError e) {
    HandshakeReply r = std::unexpected(std::move(e));
    (void)reply(std::move(r));
    return false;
  }

  asio::awaitable<bool> handshake() {
    // Each request waits up to its deadline: the answer is taken, or the
    // request is given up with nothing taken.
    json::Value init_params = initialize_params(client_name, client_version);
    auto init = co_await conn_->request("initialize", std::move(init_params), p_.limits.request);
    const auto request_secs = std::chrono::duration_cast<std::chrono::seconds>(p_.limits.request).count();
    if (!init && init.error().kind == RpcError::Kind::deadline) {
      co_return fail_handshake(
          core::ProviderError::process(fmt::format("ACP initialize timed out after {}s", request_secs)));
    }
    if (!init) {
      co_return fail_handshake(
          core::ProviderError::process(fmt::format("ACP initialize failed: {}", init.error().to_string())));
    }
    auto answer = read_initialize_answer(*init);
    if (!answer) {
      co_return fail_handshake(core::ProviderError::protocol(fmt::format("ACP initialize failed: {}", answer.error())));
    }
    if (answer->protocol_version != protocol_version) {
      co_return fail_handshake(core::ProviderError::protocol(
          fmt::format("ACP agent negotiated protocol version {}, expected 1", answer->protocol_version)));
    }

    json::Value new_params = new_session_params(p_.cwd.string());
    auto created = co_await conn_->request("session/new", std::move(new_params), p_.limits.request);
    if (!created && created.error().kind == RpcError::Kind::deadline) {
      co_return fail_handshake(
          core::ProviderError::process(fmt::format("ACP session/new timed out after {}s", request_secs)));
    }
    if (!created) {
      co_return fail_handshake(
          core::ProviderError::protocol(fmt::format("ACP session/new failed: {}", created.error().to_string())));
    }
    auto session = read_new_session_answer(*created);
    if (!session) {
      co_return fail_handshake(
          core::ProviderError::protocol(fmt::format("ACP session/new failed: {}", session.error())));
    }
    p_.shared->set_session_id(session->session_id);
    if (session->config_options) {
      co_await apply_settings(session->session_id, *session->config_options);
    }

    HandshakeReply ok;
    if (!reply(std::move(ok))) co_return false;  // the factory gave up
    ready_ = true;
    core::ProviderEvent ready = ev::SessionReady{p_.shared->agent_id().str()};
    co_await p_.shared->emit(std::move(ready));
    co_return true;
  }

  // Failures of these requests change nothing: the agent keeps its choice.
  asio::awaitable<void> apply_settings(const std::string& session_id, const std::vector<SessionConfigOption>& options) {
    for (auto& [config_id, value] : config_changes(options, p_.settings)) {
      json::Value params = set_config_option_params(session_id, config_id, value);
      (void)co_await conn_->request("session/set_config_option", std::move(params), p_.limits.request);
    }
  }

  // What woke the command loop: a command, the end of the connection (the
  // queue closed or the agent's output ended), or neither, when the turn
  // that deferred turns wait for has ended.
  struct Woken {
    std::optional<core::ProviderCommand> command;
    bool ended = false;
  };

  asio::awaitable<Woken> next_command() {
    std::optional<core::ProviderCommand> command;
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(storing_result(p_.commands.recv(), command));
    ops.push_back(served_.wait());
    // An agent whose input closed (a line failed) cannot be served further.
    ops.push_back(p_.transport.input.done().wait());
    // Turns are held back: the end of the running turn wakes the loop too.
    const auto running = deferred_.empty() ? std::nullopt : p_.shared->active_turn();
    auto done = running ? p_.shared->turn_done_receiver(running->first) : std::nullopt;
    if (done) ops.push_back(ignoring_result(done->changed()));
    const std::size_t first = co_await first_of(std::move(ops));
    // A command taken just as the output ended is still served.
    if (command) co_return Woken{std::move(command), false};
    co_return Woken{std::nullopt, !(done && first == 3)};
  }

  asio::awaitable<void> command_loop() {
    for (;;) {
      co_await start_deferred();
      Woken woken = co_await next_command();
      if (woken.ended) co_return;
      if (!woken.command) continue;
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
          *woken.command);
      co_await std::move(handled);
      if (shut_down) co_return;
    }
  }

  bool try_begin(const cmd::StartTurn& start, rt::Notifier& activity, std::optional<rt::WatchReceiver<bool>>& done) {
    rt::Notifier notifier(ex_);
    auto [done_tx, done_rx] = rt::watch<bool>(ex_, false);
    if (!p_.shared->begin_turn(start.turn_id, start.thread_id, notifier, std::move(done_tx), done_rx)) return false;
    activity = notifier;
    done.emplace(std::move(done_rx));
    return true;
  }

  // Starts the turns held back, oldest first, while no turn runs.
  asio::awaitable<void> start_deferred() {
    while (!deferred_.empty() && !p_.shared->active_turn()) co_await begin(std::move(*deferred_.pop()));
  }

  asio::awaitable<void> start_turn(cmd::StartTurn start) {
    auto running = p_.shared->active_turn();
    if ((running && cancelling_ && running->first == cancelling_->first) || !deferred_.empty()) {
      // The running turn is being cancelled: this one starts when it ends,
      // at the latest when its cancel deadline passes, behind any turn
      // already waiting.
      deferred_.push(std::move(start));
      co_return;
    }
    co_await begin(std::move(start));
  }

  asio::awaitable<void> begin(cmd::StartTurn start) {
    rt::Notifier activity(ex_);
    std::optional<rt::WatchReceiver<bool>> done;
    if (!try_begin(start, activity, done)) {
      core::ProviderEvent busy = ev::Failure{"ACP provider already has an active turn", start.turn_id, false};
      co_await p_.shared->emit(std::move(busy));
      co_return;
    }
    cancelling_.reset();
    auto& tasks = *p_.tasks;
    tasks.spawn(turn_watchdog(p_.shared, start.turn_id, p_.timing, activity, std::move(*done)), "acp watchdog");
    std::string session_id = p_.shared->session_id().value_or("");
    tasks.spawn(prompt_task(conn_, p_.shared, std::move(session_id), std::move(start.text),
                            std::move(start.attachments), p_.timing, start.turn_id),
                "acp prompt");
  }

  asio::awaitable<void> interrupt(const core::TurnId& turn) {
    if (deferred_.cancel(turn)) {
      // Held back behind a cancel: it never reached the agent.
      core::ProviderEvent cancelled = ev::TurnFinished{turn, core::TurnState::cancelled};
      co_await p_.shared->emit(std::move(cancelled));
      co_return;
    }
    auto done = p_.shared->turn_done_receiver(turn);
    if (!done) co_return;
    p_.shared->cancel_permissions_for(turn);
    const rt::Duration grace = cancel_grace;
    p_.tasks->spawn(cancel_deadline(p_.shared, turn, *done, grace), "acp cancel deadline");
    cancelling_.emplace(turn, *done);
    if (auto sent = p_.shared->send_cancel(); !sent) {
      core::ProviderEvent failed =
          ev::Failure{fmt::format("ACP session/cancel failed: {}", sent.error().to_string()), turn, false};
      co_await p_.shared->emit(std::move(failed));
    }
  }

  asio::awaitable<void> answer_permission(const cmd::AnswerPermission& answer) {
    if (auto pending = p_.shared->take_permission(answer.permission_id)) {
      const PermissionReply r =
          answer.decision == core::PermissionDecision::allow_once ? PermissionReply::approve : PermissionReply::deny;
      (void)std::move(pending->reply).send(r);
      co_return;
    }
    core::ProviderEvent failed =
        ev::Failure{fmt::format("ACP permission {} is not pending in this session", answer.permission_id.str()),
                    std::nullopt, false};
    co_await p_.shared->emit(std::move(failed));
  }

  asio::awaitable<void> shutdown() {
    auto running = p_.shared->active_turn();
    if (!running) co_return;
    std::optional<std::string> no_message;
    co_await p_.shared->finish_turn_and_cancel(running->first, core::TurnState::interrupted, std::move(no_message));
  }

  asio::any_io_executor ex_;
  SessionParts& p_;
  std::shared_ptr<RpcConnection> conn_;
  bool ready_ = false;
  rt::Event served_;
  std::optional<std::pair<core::TurnId, rt::WatchReceiver<bool>>> cancelling_;
  DeferredTurns deferred_;
};

// Waits up to `limit` for the event; false when it did not come.
asio::awaitable<bool> wait_event(rt::Event event, rt::Duration limit) {
  auto waited = event.wait();
  auto r = co_await rt::timeout(limit, std::move(waited));
  co_return r.has_value();
}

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

asio::awaitable<void> connection_task(SessionParts parts) {
  const auto ex = co_await asio::this_coro::executor;
  AbortOnExit guard{parts.tasks, parts.finished, &parts.shared, {}};
  auto conn = std::make_shared<RpcConnection>(kAcpPolicy, parts.transport.input);
  parts.shared->set_connection(conn);
  register_agent_callbacks(*conn, parts.shared);

  // The reader hands agent messages to the queue the serving loop reads; a
  // reader that could not start leaves the queue closed, an end at once.
  auto [inbox, items] = jsonrpc::queue_inbox(ex, kAcpPolicy.inbound_capacity);
  (void)conn->start(*parts.tasks, std::move(parts.transport.output), std::move(inbox));
  rt::Event served(ex);
  rt::Task<ConnectionEnd> serve = rt::spawn(ex, serve_and_mark(conn, std::move(items), served));
  guard.serve = serve;

  bool abandoned = false;
  bool ready = false;
  std::vector<cmd::StartTurn> unstarted;  // deferred turns, then the queued ones
  {
    Connection session(ex, parts, conn, served);
    std::vector<asio::awaitable<void>> ops;
    ops.push_back(session.run());
    ops.push_back(parts.abandon.wait());
    const std::size_t first = co_await first_of(std::move(ops));
    abandoned = first == 1;
    ready = session.ready();
    unstarted = session.take_deferred();
  }
  const bool agent_gone = served.is_set();
  auto& shared = *parts.shared;
  bool told_ended = false;
  if (ready && !abandoned) {
    if (auto running = shared.active_turn()) {
      // The agent's input broke: the turn fails with the write error (as its
      // prompt task would, if that line was the prompt).
      auto broke = parts.transport.input.failure();
      std::optional<std::string> text = broke ? input_failed_text(*broke)
                                              : std::string("ACP connection closed before the turn finished");
      told_ended = co_await shared.finish_turn(running->first, core::TurnState::failed, std::move(text), true);
    }
  }

  conn->close();
  ConnectionEnd end;  // closed by us: a clean end
  if (agent_gone || !abandoned) {
    if (!agent_gone) serve.abort();
    auto outcome = co_await serve.join();
    if (agent_gone && outcome) end = std::move(*outcome);
  } else {
    serve.abort();
  }

  if (abandoned || !ready) {  // the factory reports the failure; nothing was served
    parts.transport.child.kill();
    co_await parts.tasks->stop(std::chrono::milliseconds(0));
    co_return;
  }

  // Turns held back or queued behind the end get an answer each; then the
  // queue closes.
  {
    rt::Receiver<core::ProviderCommand> commands = std::move(parts.commands);
    while (auto queued = commands.try_recv()) {
      std::visit(base::Overloaded{
                     [&unstarted](cmd::StartTurn& start) { unstarted.push_back(std::move(start)); },
                     // The connection is gone: nothing is left to stop, answer or shut down.
                     [](cmd::Interrupt&) {},
                     [](cmd::AnswerPermission&) {},
                     [](cmd::Shutdown&) {},
                 },
                 *queued);
    }
    for (auto& start : unstarted) {
      core::ProviderEvent failed = ev::Failure{"ACP connection closed before the turn started", start.turn_id, false};
      co_await shared.emit(std::move(failed));
      core::ProviderEvent finished = ev::TurnFinished{start.turn_id, core::TurnState::failed};
      co_await shared.emit(std::move(finished));
    }
  }

  (void)co_await wait_event(parts.transport.input.done(), parts.limits.cleanup_wait);
  {
    auto exit = parts.transport.child.wait();
    (void)co_await rt::timeout(parts.limits.cleanup_wait, std::move(exit));
  }
  parts.transport.child.kill();
  (void)parts.transport.child.try_wait();

  if (!end.clean && ready) {
    const std::string tail = parts.transport.tail->joined(stderr_message_chars);
    std::string message = blank(tail) ? fmt::format("ACP connection failed: {}", end.reason)
                                      : fmt::format("ACP connection failed: {}; stderr: {}", end.reason, tail);
    core::ProviderEvent failed = ev::Failure{std::move(message), std::nullopt, true};
    co_await shared.emit(std::move(failed));
    told_ended = true;
  }
  if (agent_gone && ready && !told_ended) {
    core::ProviderEvent gone = ev::Failure{"ACP agent exited; the session was closed", std::nullopt, true};
    co_await shared.emit(std::move(gone));
  }
  co_await parts.tasks->stop(std::chrono::milliseconds(200));
}

}  // namespace jov::providers::acp
