// The scripted `ProviderFactory` of the coordinator's tests and benchmark.
//
// Every session it makes is driven by its user: the user reads the commands
// the coordinator sent and pushes the session's events. Two ways to read:
// the record of each session (`session_of(agent)`: the commands received so
// far, for a loop the test drives itself) or a handle per session
// (`next_session`, then `SessionHandle::next_command`, which waits on the
// coordinator's threads). A session can be told that it has ended (`close`):
// every later send then fails as a session that has ended does.
//
// Spawns complete at once with a new session unless the factory is told to
// fail them (`fail_next_spawn`) or to hold them (`hold_spawns`); a held spawn
// waits until it is answered (`next_pending` then `succeed` / `fail`, or
// `release_all`).
//
// Free of GoogleTest (the benchmark uses it too): a fault (a wait that timed
// out, an event the coordinator refused) is reported to the `Fault`
// callback given at construction.
//
// Thread-safe: the coordinator's tasks call `spawn` and `send`; the user
// calls the rest from one thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/provider.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace jov::coordinator::testing {

inline constexpr std::chrono::seconds kTestWait{5};

// Reports a fault of the script (the tests fail the test, the benchmark dies).
using Fault = std::function<void(const std::string&)>;

// Receives one value from `rx` on `ex`, waiting at most `wait`; none when
// nothing came (or the channel closed).
template <class T>
std::optional<T> receive(const boost::asio::any_io_executor& ex, rt::Receiver<T>& rx, rt::Duration wait = kTestWait) {
  auto got = rt::block_on(ex, [&]() -> boost::asio::awaitable<std::optional<T>> {
    auto r = co_await rt::timeout(wait, rx.recv());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }());
  if (!got) return std::nullopt;
  return std::move(*got);
}

// The record of one session; owned by the factory, shared with the session.
class ScriptedSession {
 public:
  ScriptedSession(core::AgentId agent_id, rt::Sender<core::ProviderEvent> events, bool keep_commands, Fault fault)
      : agent_id(std::move(agent_id)),
        events(std::move(events)),
        keep_commands_(keep_commands),
        fault_(std::move(fault)) {}

  const core::AgentId agent_id;
  rt::Sender<core::ProviderEvent> events;  // the coordinator's end of the session's events
  std::atomic<bool> closed{false};

  // Reports one event to the coordinator.
  void push(core::ProviderEvent event) {
    if (!events.try_send(std::move(event))) fault_("session event queue refused an event");
  }

  // The turn ids of the StartTurn commands received, in order.
  std::vector<core::TurnId> started_turns() const {
    std::lock_guard lock(mu_);
    std::vector<core::TurnId> out;
    for (const core::ProviderCommand& c : log_) {
      if (const auto* s = std::get_if<core::provider_command::StartTurn>(&c)) out.push_back(s->turn_id);
    }
    return out;
  }
  // The newest StartTurn received, or null; valid until the next command.
  const core::provider_command::StartTurn* last_start() const {
    std::lock_guard lock(mu_);
    for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
      if (const auto* s = std::get_if<core::provider_command::StartTurn>(&*it)) return s;
    }
    return nullptr;
  }
  template <class C>
  std::size_t count() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const core::ProviderCommand& c : log_) n += std::holds_alternative<C>(c) ? 1 : 0;
    return n;
  }

  // The coordinator's send: false once the session is closed.
  bool take(core::ProviderCommand command) {
    if (closed) return false;
    if (!keep_commands_) return true;
    std::lock_guard lock(mu_);
    log_.push_back(command);
    return !forward_ || static_cast<bool>(forward_->send(std::move(command)));
  }
  // Every later command is also sent to `forward` (a handle's queue).
  void forward_to(rt::UnboundedSender<core::ProviderCommand> forward) {
    std::lock_guard lock(mu_);
    forward_.emplace(std::move(forward));
  }

 private:
  const bool keep_commands_;
  Fault fault_;
  mutable std::mutex mu_;
  std::vector<core::ProviderCommand> log_;
  std::optional<rt::UnboundedSender<core::ProviderCommand>> forward_;
};

// The provider the coordinator holds for a scripted session.
class ScriptedProvider final : public core::Provider {
 public:
  explicit ScriptedProvider(std::shared_ptr<ScriptedSession> session) : session_(std::move(session)) {}
  const core::AgentId& agent_id() const override { return session_->agent_id; }
  boost::asio::awaitable<std::expected<void, core::ProviderError>> send(core::ProviderCommand command) override {
    if (!session_->take(std::move(command))) {
      co_return std::unexpected(
          core::ProviderError::unavailable(fmt::format("provider {} channel closed", session_->agent_id)));
    }
    co_return std::expected<void, core::ProviderError>{};
  }

 private:
  std::shared_ptr<ScriptedSession> session_;
};

// The user's side of one session, for reading its commands as they come.
class SessionHandle {
 public:
  SessionHandle(boost::asio::any_io_executor ex, std::shared_ptr<ScriptedSession> session,
                rt::Receiver<core::ProviderCommand> commands, Fault fault)
      : ex_(std::move(ex)), session_(std::move(session)), commands_(std::move(commands)), fault_(std::move(fault)) {}

  const core::AgentId& agent() const { return session_->agent_id; }

  // The next command the coordinator sent; a fault (and Shutdown) when none
  // comes within kTestWait.
  core::ProviderCommand next_command() {
    auto command = receive(ex_, commands_);
    if (!command) {
      fault_("no command reached session of " + session_->agent_id.str());
      return core::provider_command::Shutdown{};
    }
    return std::move(*command);
  }
  // A command already waiting, without waiting for one.
  std::optional<core::ProviderCommand> try_command() {
    auto command = commands_.try_recv();
    if (!command) return std::nullopt;
    return std::move(*command);
  }

  void push(core::ProviderEvent event) { session_->push(std::move(event)); }
  // Makes every later send to the session fail.
  void close() { session_->closed = true; }
  // Whether the coordinator's side of the session's event queue is gone.
  bool event_queue_closed() const { return session_->events.is_closed(); }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<ScriptedSession> session_;
  rt::Receiver<core::ProviderCommand> commands_;
  Fault fault_;
};

class ScriptedFactory final : public core::ProviderFactory {
 public:
  // A spawn held until it is answered.
  struct Pending {
    core::AgentRecord agent;
    rt::Sender<core::ProviderEvent> events;
    rt::Sender<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> answer;
  };

  // `keep_commands` off: sessions take every command and keep none (for
  // long benchmark runs; `next_session` and the records then see nothing).
  ScriptedFactory(boost::asio::any_io_executor ex, Fault fault, bool keep_commands = true)
      : ex_(std::move(ex)), fault_(std::move(fault)), keep_commands_(keep_commands) {
    auto [stx, srx] = rt::unbounded_channel<SessionHandle>(ex_);
    handles_tx_.emplace(std::move(stx));
    handles_rx_.emplace(std::move(srx));
    auto [ptx, prx] = rt::unbounded_channel<Pending>(ex_);
    pending_tx_.emplace(std::move(ptx));
    pending_rx_.emplace(std::move(prx));
  }

  void hold_spawns(bool hold) { hold_ = hold; }
  void fail_next_spawn(core::ProviderError error) {
    std::lock_guard lock(mu_);
    failures_.push_back(std::move(error));
  }
  // The agents spawns were asked for, in order.
  std::vector<core::AgentId> spawned_agents() const {
    std::lock_guard lock(mu_);
    return spawned_;
  }
  // The held spawns not answered yet.
  std::size_t held_spawns() const { return held_; }

  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override {
    std::optional<core::ProviderError> failure;
    {
      std::lock_guard lock(mu_);
      spawned_.push_back(agent.id);
      if (!failures_.empty()) {
        failure = std::move(failures_.front());
        failures_.pop_front();
      }
    }
    if (failure) co_return std::unexpected(std::move(*failure));
    if (hold_) {
      auto [atx, arx] = rt::channel<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>>(ex_, 1);
      ++held_;
      (void)pending_tx_->send(Pending{agent, std::move(events), std::move(atx)});
      auto answer = co_await arx.recv();
      if (!answer) co_return std::unexpected(core::ProviderError::unavailable("spawn abandoned"));
      co_return std::move(*answer);
    }
    co_return make_session(agent.id, std::move(events));
  }

  // The handle of the next session made (at once or answered); a fault when
  // none comes within kTestWait.
  std::optional<SessionHandle> next_session() {
    auto handle = receive(ex_, *handles_rx_);
    if (!handle) fault_("no session was spawned");
    return handle;
  }
  // The next held spawn; a fault when none comes within kTestWait.
  std::optional<Pending> next_pending() {
    auto pending = receive(ex_, *pending_rx_);
    if (!pending) fault_("no spawn was asked for");
    return pending;
  }
  // Answers a held spawn with a new session.
  void succeed(Pending& pending) {
    --held_;
    auto session = make_session(pending.agent.id, std::move(pending.events));
    (void)pending.answer.try_send(std::move(session));
  }
  void fail(Pending& pending, core::ProviderError error) {
    --held_;
    (void)pending.answer.try_send(std::unexpected(std::move(error)));
  }
  // Answers every held spawn already asked for with a new session.
  void release_all() {
    while (auto pending = pending_rx_->try_recv()) succeed(*pending);
  }

  // The newest session of the agent, or null. The record lives as long as
  // the factory.
  ScriptedSession* session_of(const core::AgentId& agent) {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it) {
      if ((*it)->agent_id == agent) return it->get();
    }
    return nullptr;
  }
  // StartTurn commands received by all sessions of the agent.
  std::size_t started_count(const core::AgentId& agent) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& s : sessions_) n += s->agent_id == agent ? s->started_turns().size() : 0;
    return n;
  }

 private:
  std::unique_ptr<core::Provider> make_session(const core::AgentId& agent, rt::Sender<core::ProviderEvent> events) {
    auto session = std::make_shared<ScriptedSession>(agent, std::move(events), keep_commands_, fault_);
    if (keep_commands_) {
      auto [ctx, crx] = rt::unbounded_channel<core::ProviderCommand>(ex_);
      session->forward_to(std::move(ctx));
      (void)handles_tx_->send(SessionHandle(ex_, session, std::move(crx), fault_));
    }
    {
      std::lock_guard lock(mu_);
      sessions_.push_back(session);
    }
    return std::make_unique<ScriptedProvider>(std::move(session));
  }

  boost::asio::any_io_executor ex_;
  Fault fault_;
  const bool keep_commands_;
  std::atomic<bool> hold_{false};
  std::atomic<std::size_t> held_{0};
  mutable std::mutex mu_;
  std::deque<core::ProviderError> failures_;
  std::vector<core::AgentId> spawned_;
  std::vector<std::shared_ptr<ScriptedSession>> sessions_;
  std::optional<rt::UnboundedSender<SessionHandle>> handles_tx_;
  std::optional<rt::Receiver<SessionHandle>> handles_rx_;
  std::optional<rt::UnboundedSender<Pending>> pending_tx_;
  std::optional<rt::Receiver<Pending>> pending_rx_;
};

}  // namespace jov::coordinator::testing
