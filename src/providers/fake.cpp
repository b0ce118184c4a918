#include "providers/fake.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/overloaded.h"
#include "providers/channel_provider.h"
#include "rt/task_group.h"
#include "rt/time.h"

namespace jov::providers {

namespace {

namespace asio = boost::asio;
namespace cmd = core::provider_command;
namespace ev = core::provider_event;

std::atomic<std::size_t> running_sessions{0};

// Counts one running session for as long as it lives.
class RunningMark {
 public:
  RunningMark() { running_sessions.fetch_add(1, std::memory_order_relaxed); }
  ~RunningMark() { running_sessions.fetch_sub(1, std::memory_order_relaxed); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;
};

// A turn to play, with whether it was interrupted before it began.
struct Turn {
  cmd::StartTurn start;
  bool interrupted = false;
};

class FakeSession {
 public:
  FakeSession(rt::Receiver<core::ProviderCommand> commands, rt::Sender<core::ProviderEvent> events)
      : events_(std::move(events)), commands_(std::move(commands)) {}

  asio::awaitable<void> run() {
    for (;;) {
      std::optional<Turn> turn = co_await next_turn();
      if (!turn) co_return;
      if (!co_await play(std::move(*turn))) co_return;
    }
  }

 private:
  // The oldest kept turn, else the next StartTurn from the queue; nullopt
  // once the session should end.
  asio::awaitable<std::optional<Turn>> next_turn() {
    if (!kept_.empty()) {
      Turn turn = std::move(kept_.front());
      kept_.pop_front();
      co_return turn;
    }
    for (;;) {
      std::optional<core::ProviderCommand> command = co_await commands_.recv();
      if (!command) co_return std::nullopt;
      std::optional<Turn> turn;
      bool ended = false;
      std::visit(base::Overloaded{
                     [&](cmd::StartTurn& start) { turn = Turn{std::move(start), false}; },
                     [&](cmd::Shutdown&) { ended = true; },
                     // Nothing runs and nothing waits.
                     [](cmd::Interrupt&) {},
                     [](cmd::AnswerPermission&) {},
                 },
                 *command);
      if (ended) co_return std::nullopt;
      if (turn) co_return turn;
    }
  }

  // Plays one turn; false when the event queue closed and the session ends.
  asio::awaitable<bool> play(Turn turn) {
    const core::TurnId id = turn.start.turn_id;
    bool interrupted = turn.interrupted;
    for (std::uint32_t section = 0; section < fake_thought_sections.size(); ++section) {
      co_await rt::sleep_for(fake_step_delay);
      core::ProviderEvent event = ev::ThoughtDelta{id, section, std::string(fake_thought_sections[section])};
      if (!co_await emit(std::move(event))) co_return false;
    }
    for (std::string& piece : fake_echo_pieces(turn.start.text)) {
      co_await rt::sleep_for(fake_step_delay);
      take_waiting(id, interrupted);
      if (interrupted) break;
      core::ProviderEvent event = ev::TextDelta{id, std::move(piece)};
      if (!co_await emit(std::move(event))) co_return false;
    }
    // A closed event queue drops it; the session ends at its next command wait.
    core::ProviderEvent finished =
        ev::TurnFinished{id, interrupted ? core::TurnState::cancelled : core::TurnState::completed};
    co_await emit(std::move(finished));
    co_return true;
  }

  // Takes every command already queued, without waiting for more.
  void take_waiting(const core::TurnId& running, bool& interrupted) {
    for (;;) {
      auto command = commands_.try_recv();
      if (!command) return;
      std::visit(base::Overloaded{
                     [&](cmd::Interrupt& stop) {
                       if (stop.turn_id == running) interrupted = true;
                       for (Turn& kept : kept_) {
                         if (kept.start.turn_id == stop.turn_id) kept.interrupted = true;
                       }
                     },
                     // Dropping it would leave that turn running for ever in the
                     // coordinator's eyes: it is played after the running one.
                     [&](cmd::StartTurn& start) { kept_.push_back(Turn{std::move(start), false}); },
                     // Discarded while a turn runs.
                     [](cmd::Shutdown&) {},
                     [](cmd::AnswerPermission&) {},
                 },
                 *command);
    }
  }

  asio::awaitable<bool> emit(core::ProviderEvent event) {
    auto sent = co_await events_.send(std::move(event));
    co_return sent.has_value();
  }

  // Destroyed in reverse order: the count drops and the command queue closes
  // before the event sender goes.
  rt::Sender<core::ProviderEvent> events_;
  rt::Receiver<core::ProviderCommand> commands_;
  std::deque<Turn> kept_;
  RunningMark mark_;
};

}  // namespace

std::vector<std::string> fake_echo_pieces(std::string_view text) {
  const std::string echo = fmt::format("Echo: {}", text);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < echo.size(); ++i) {
    if (echo[i] != ' ') continue;
    pieces.push_back(echo.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (start < echo.size()) pieces.push_back(echo.substr(start));
  return pieces;
}

asio::awaitable<void> run_fake(rt::Receiver<core::ProviderCommand> commands, rt::Sender<core::ProviderEvent> events) {
  FakeSession session(std::move(commands), std::move(events));
  co_await session.run();
}

std::size_t running_fake_sessions() { return running_sessions.load(std::memory_order_relaxed); }

FakeProviderFactory::FakeProviderFactory(std::shared_ptr<rt::TaskGroup> sessions) : sessions_(std::move(sessions)) {}

asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> FakeProviderFactory::spawn(
    const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) {
  core::AgentId agent_id = agent.id;
  const auto ex = co_await asio::this_coro::executor;
  auto [commands, inbox] = rt::channel<core::ProviderCommand>(ex, fake_command_capacity);
  auto provider = std::make_unique<ChannelProvider>(agent_id, std::move(commands));
  if (!sessions_->spawn(run_fake(std::move(inbox), events), fmt::format("fake session {}", agent_id.str()))) {
    co_return std::unexpected(core::ProviderError::unavailable("the daemon is shutting down"));
  }
  // The session writes nothing before its first StartTurn, which cannot come
  // before this returns: SessionReady is always the first event.
  core::ProviderEvent ready = ev::SessionReady{agent_id.str()};
  co_await events.send(std::move(ready));
  co_return std::unique_ptr<core::Provider>(std::move(provider));
}

}  // namespace jov::providers
