// DeferredTurns: the turns a session holds back while its running turn is
// being interrupted.
//
//   if (interrupting) { deferred.push(std::move(start)); return; }   // StartTurn
//   if (deferred.cancel(stop.turn_id)) emit TurnFinished{id, cancelled};  // Interrupt
//   while (no turn runs && !deferred.empty()) start(*deferred.pop());
//   for (auto& t : deferred.take_all()) fail t;                        // session end
//
// Both agent sessions (Codex and ACP) defer the same way: a StartTurn that
// arrives while the running turn is being interrupted waits here, in arrival
// order, and starts once that turn has ended; a StartTurn arriving while
// others wait queues behind them, so turns never overtake each other. An
// Interrupt that names a waiting turn takes it out, and the session reports
// it cancelled: it never reaches the agent. A session that ends fails every
// turn still waiting.
//
// Both drive it from their one loop: a turn held back starts on the loop's
// next pass after the running turn ends, on the same task, so no wake-up
// can be missed between the two.
//
// Ownership and threads: a plain value owned by the session's task; not
// thread-safe. Nothing here fails.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "core/ids.h"
#include "core/provider.h"

namespace jov::providers {

class DeferredTurns {
 public:
  using StartTurn = core::provider_command::StartTurn;

  bool empty() const { return turns_.empty(); }
  std::size_t size() const { return turns_.size(); }

  // Queues `start` behind the turns already waiting.
  void push(StartTurn start) { turns_.push_back(std::move(start)); }
  // The oldest waiting turn, taken out; nullopt when none waits.
  std::optional<StartTurn> pop();
  // Takes the turn `turn_id` out; false when it was not waiting.
  bool cancel(const core::TurnId& turn_id);
  // Every waiting turn, oldest first; the queue is left empty.
  std::vector<StartTurn> take_all();

 private:
  std::deque<StartTurn> turns_;
};

}  // namespace jov::providers
