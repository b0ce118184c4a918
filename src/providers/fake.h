// The fake agent: a provider session inside the daemon that needs no program.
//
// Every turn gets the same script: two canned reasoning sections, then
// "Echo: " and the turn's text streamed in word pieces, then TurnFinished.
// Each reasoning section and each piece comes one step (120 ms) after the
// previous event; TurnFinished follows the last piece at once.
//
// The session is one task, run_fake, owning the receiving end of its command
// queue and a sending end of the event queue. It reads commands when idle and,
// during the echo, takes whatever is already queued before each piece:
// - an Interrupt naming the running turn stops the pieces, and the turn ends
//   "cancelled" (one sent while the sections are being written takes effect at
//   the first piece: the sections stay, no text follows);
// - a StartTurn is kept and started, in order, after the running turn's
//   TurnFinished (an Interrupt naming a kept turn makes it end "cancelled" the
//   same way once it runs);
// - Shutdown, AnswerPermission and every other Interrupt are discarded.
// When idle, Shutdown or a closed command queue (the handle was dropped) ends
// the session; Interrupt and AnswerPermission are discarded.
//
// Failure: a closed event queue ends the session at once when a reasoning
// section or piece cannot be sent; a TurnFinished that cannot be sent is
// dropped and the session goes back to its commands. The session emits no
// PermissionRequest, QuietNotice or Failure.
//
// Ownership and threads: a session shares nothing with others; it is reached
// only through its two queues, and its task belongs to the task group the
// factory was given (the daemon's group of agent sessions), which ends it at
// the latest when the group stops. When it ends it closes its command queue
// first and then drops its event sender, so a closed event queue (with no
// other sender) shows that the session no longer takes commands.
// FakeProviderFactory holds only the shared group and may be used from any
// thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agent.h"
#include "core/error.h"
#include "core/provider.h"
#include "rt/channel.h"
#include "rt/task_group.h"

namespace jov::providers {

// The pause before each reasoning section and each piece.
inline constexpr std::chrono::milliseconds fake_step_delay{120};

// The reasoning sections of every fake turn, by section number.
inline constexpr std::array<std::string_view, 2> fake_thought_sections = {
    "Reading the request and the thread history first. The user wants a short, exact echo.",
    "Checking the transcript for anything that changes the answer. Nothing does, so the echo is next.",
};

// "Echo: " and `text` cut after every space (U+0020): each piece but the last
// ends with its space, no piece is empty; other white space does not cut.
std::vector<std::string> fake_echo_pieces(std::string_view text);

// The session task: runs until its command queue closes, Shutdown arrives
// while idle, or the event queue closes during a turn.
boost::asio::awaitable<void> run_fake(rt::Receiver<core::ProviderCommand> commands,
                                      rt::Sender<core::ProviderEvent> events);

// How many fake sessions are running in this process (for diagnostics).
std::size_t running_fake_sessions();

// Starts a fake session for any agent, whatever its kind or configuration.
class FakeProviderFactory final : public core::ProviderFactory {
 public:
  // `sessions` owns every session task this factory starts; its owner stops
  // it (a stop ends a session that still runs, turn or not).
  explicit FakeProviderFactory(std::shared_ptr<rt::TaskGroup> sessions);

  // Creates the command queue (capacity 64), starts run_fake on the caller's
  // execution context as a task of the session group, sends SessionReady
  // {agent id} (waiting for room; dropped when the event queue is closed) and
  // returns the handle. Fails only when the group is stopping.
  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override;

 private:
  std::shared_ptr<rt::TaskGroup> sessions_;
};

}  // namespace jov::providers
