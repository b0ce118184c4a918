// A scripted `ProviderFactory` for coordinator tests.
//
// Every session it makes is driven by the test: the test reads the commands
// the coordinator sends (`SessionHandle::next_command`) and pushes the
// session's events (`SessionHandle::push`). A session can be told that its
// command queue has closed (`close`): every later send then fails as a
// session that has ended does.
//
// Spawns complete at once with a new session unless the factory is told to
// fail them (`fail_next_spawn`) or to hold them (`hold_spawns`); a held spawn
// waits until the test answers it (`PendingSpawn::succeed` / `fail`).
//
// Thread-safe: the coordinator's tasks call `spawn` and `send`; the test
// thread uses the handles (each handle from one thread at a time).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/provider.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace jov::coordinator::testing {

inline constexpr std::chrono::seconds kTestWait{5};

// Receives one value from `rx` on `ex`, waiting at most kTestWait; none when
// nothing came (or the channel closed).
template <class T>
std::optional<T> receive(const boost::asio::any_io_executor& ex, rt::Receiver<T>& rx,
                         rt::Duration wait = kTestWait) {
  auto got = rt::block_on(ex, [&]() -> boost::asio::awaitable<std::optional<T>> {
    auto r = co_await rt::timeout(wait, rx.recv());
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }());
  if (!got) return std::nullopt;
  return std::move(*got);
}

// The shared state of one fake session.
struct SessionState {
  core::AgentId agent;
  std::atomic<bool> closed{false};
  std::optional<rt::UnboundedSender<core::ProviderCommand>> commands;
};

class FakeSession : public core::Provider {
 public:
  explicit FakeSession(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}
  const core::AgentId& agent_id() const override { return state_->agent; }
  boost::asio::awaitable<std::expected<void, core::ProviderError>> send(core::ProviderCommand command) override {
    if (state_->closed || !state_->commands->send(std::move(command))) {
      co_return std::unexpected(core::ProviderError::unavailable(fmt::format("provider {} channel closed", state_->agent)));
    }
    co_return std::expected<void, core::ProviderError>{};
  }

 private:
  std::shared_ptr<SessionState> state_;
};

// The test's side of one session.
class SessionHandle {
 public:
  SessionHandle(boost::asio::any_io_executor ex, std::shared_ptr<SessionState> state,
                rt::Receiver<core::ProviderCommand> commands, rt::Sender<core::ProviderEvent> events)
      : ex_(std::move(ex)), state_(std::move(state)), commands_(std::move(commands)), events_(std::move(events)) {}

  const core::AgentId& agent() const { return state_->agent; }

  // The next command the coordinator sent; fails the test when none comes.
  core::ProviderCommand next_command() {
    auto command = receive(ex_, commands_);
    if (!command) {
      ADD_FAILURE() << "no command reached session of " << state_->agent.str();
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

  // Reports one event to the coordinator.
  void push(core::ProviderEvent event) {
    auto sent = events_.try_send(std::move(event));
    EXPECT_TRUE(sent.has_value()) << "session event queue refused an event";
  }

  // Makes every later send to the session fail.
  void close() { state_->closed = true; }
  // Whether the coordinator's side of the session's event queue is gone.
  bool event_queue_closed() const { return events_.is_closed(); }

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<SessionState> state_;
  rt::Receiver<core::ProviderCommand> commands_;
  rt::Sender<core::ProviderEvent> events_;
};

class ScriptedFactory : public core::ProviderFactory {
 public:
  // A spawn held until the test answers it.
  struct Pending {
    core::AgentRecord agent;
    rt::Sender<core::ProviderEvent> events;
    rt::Sender<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> answer;
  };

  explicit ScriptedFactory(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {
    auto [stx, srx] = rt::unbounded_channel<SessionHandle>(ex_);
    sessions_tx_.emplace(std::move(stx));
    sessions_rx_.emplace(std::move(srx));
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
      (void)pending_tx_->send(Pending{agent, std::move(events), std::move(atx)});
      auto answer = co_await arx.recv();
      if (!answer) co_return std::unexpected(core::ProviderError::unavailable("spawn abandoned"));
      co_return std::move(*answer);
    }
    co_return make_session(agent.id, std::move(events));
  }

  // The next session made (auto or answered); fails the test when none comes.
  std::optional<SessionHandle> next_session() {
    auto handle = receive(ex_, *sessions_rx_);
    if (!handle) ADD_FAILURE() << "no session was spawned";
    return handle;
  }

  // The next held spawn; fails the test when none comes.
  std::optional<Pending> next_pending() {
    auto pending = receive(ex_, *pending_rx_);
    if (!pending) ADD_FAILURE() << "no spawn was asked for";
    return pending;
  }
  // Answers a held spawn with a new session (returned through next_session).
  void succeed(Pending& pending) {
    auto session = make_session(pending.agent.id, std::move(pending.events));
    (void)pending.answer.try_send(std::move(session));
  }
  void fail(Pending& pending, core::ProviderError error) { (void)pending.answer.try_send(std::unexpected(std::move(error))); }

 private:
  std::unique_ptr<core::Provider> make_session(const core::AgentId& agent, rt::Sender<core::ProviderEvent> events) {
    auto [ctx, crx] = rt::unbounded_channel<core::ProviderCommand>(ex_);
    auto state = std::make_shared<SessionState>();
    state->agent = agent;
    state->commands = std::move(ctx);
    (void)sessions_tx_->send(SessionHandle(ex_, state, std::move(crx), std::move(events)));
    return std::make_unique<FakeSession>(state);
  }

  boost::asio::any_io_executor ex_;
  std::atomic<bool> hold_{false};
  mutable std::mutex mu_;
  std::deque<core::ProviderError> failures_;
  std::vector<core::AgentId> spawned_;
  std::optional<rt::UnboundedSender<SessionHandle>> sessions_tx_;
  std::optional<rt::Receiver<SessionHandle>> sessions_rx_;
  std::optional<rt::UnboundedSender<Pending>> pending_tx_;
  std::optional<rt::Receiver<Pending>> pending_rx_;
};

}  // namespace jov::coordinator::testing
