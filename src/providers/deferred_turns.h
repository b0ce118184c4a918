// DeferredTurns: the turns a session holds back, not started: while its
// running turn is being cancelled (ACP), or once its agent has ended.
//
//   if (cancelling || agent ended) { deferred.push(std::move(start)); return; }   // StartTurn
//   if (deferred.cancel(stop.turn_id)) emit TurnFinished{id, cancelled};  // Interrupt
//   while (no turn runs && !deferred.empty()) start(*deferred.pop());
//   for (auto& t : deferred.take_all()) fail t;                        // session end
//
// Both agent sessions (Codex and ACP) defer the same way: a StartTurn that
// arrives while the session cannot start it waits here, in arrival order
// (the ACP session's while its running turn is being cancelled, until that
// turn has ended; either session's once its agent has exited, to be given
// back); a StartTurn arriving while others wait queues behind them, so
// turns never overtake each other. An Interrupt that names a waiting turn
// takes it out, and the session reports it cancelled: it never reaches the
// agent. (The Codex session does not wait for an interrupted turn to end:
// Codex reads the interrupt before the next turn's start, which follows it
// on the same input.)
//
// A turn the session began whose starting line never reached the agent (the
// line was refused, or failed before any of it went out: the agent's input
// was closed or the agent had ended; or the agent ended with the whole line
// still unread in its input) was never started either: it goes back to the
// front of the queue (`push_front`) and is accounted for with them.
//
// A session that ends accounts for every turn it accepted and never started
// (`take_unstarted`): it closes its command queue (a later send fails, and
// the coordinator starts the turn elsewhere), reads what was queued before
// to its end, and then gives each such turn back to the coordinator
// (TurnReturned) when it ended on its own (its program went, or its input
// broke), or fails it when it was told to stop.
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
#include "rt/channel.h"

namespace jov::providers {

class DeferredTurns {
 public:
  using StartTurn = core::provider_command::StartTurn;

  bool empty() const { return turns_.empty(); }
  std::size_t size() const { return turns_.size(); }

  // Queues `start` behind the turns already waiting.
  void push(StartTurn start) { turns_.push_back(std::move(start)); }
  // Puts `start` before the turns waiting: a turn that was begun and whose
  // starting line never reached the agent is older than all of them.
  void push_front(StartTurn start) { turns_.push_front(std::move(start)); }
  // The oldest waiting turn, taken out; nullopt when none waits.
  std::optional<StartTurn> pop();
  // Takes the turn `turn_id` out; false when it was not waiting.
  bool cancel(const core::TurnId& turn_id);
  // Every waiting turn, oldest first; the queue is left empty.
  std::vector<StartTurn> take_all();

 private:
  std::deque<StartTurn> turns_;
};

// What an ending session owes the coordinator for the turns it never started.
struct Unstarted {
  std::vector<core::provider_command::StartTurn> turns;  // oldest first
  std::vector<core::TurnId> cancelled;                   // stopped before they started
};

// Closes `commands` and takes every turn not started: those of `waiting`,
// then the StartTurns among `held` (commands taken but not yet handled) and
// among what the queue still holds, in order. An Interrupt naming one of
// them takes it out into `cancelled`; the other commands have nothing left
// to act on and are dropped.
Unstarted take_unstarted(DeferredTurns& waiting, std::deque<core::ProviderCommand> held,
                         rt::Receiver<core::ProviderCommand>& commands);

}  // namespace jov::providers
