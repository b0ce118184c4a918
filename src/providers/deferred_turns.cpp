/*
 * Keeps a session's turns that were not started in a deque, in arrival order. push, push_front and
 * pop serve the loop. At the session's end, take_unstarted gathers the waiting turns and then the
 * StartTurns among held and queued commands, and applies Interrupts to them.
 */
#include "providers/deferred_turns.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "base/overloaded.h"

namespace jov::providers {

std::optional<DeferredTurns::StartTurn> DeferredTurns::pop() {
  if (turns_.empty()) return std::nullopt;
  StartTurn next = std::move(turns_.front());
  turns_.pop_front();
  return next;
}

bool DeferredTurns::cancel(const core::TurnId& turn_id) {
  // Removes only the first turn with this id.
  auto it = std::find_if(turns_.begin(), turns_.end(), [&](const StartTurn& t) { return t.turn_id == turn_id; });
  if (it == turns_.end()) return false;
  turns_.erase(it);
  return true;
}

std::vector<DeferredTurns::StartTurn> DeferredTurns::take_all() {
  std::vector<StartTurn> all(std::make_move_iterator(turns_.begin()), std::make_move_iterator(turns_.end()));
  turns_.clear();
  return all;
}

Unstarted take_unstarted(DeferredTurns& waiting, std::deque<core::ProviderCommand> held,
                         rt::Receiver<core::ProviderCommand>& commands) {
  // Closed first: nothing can be queued after the last value read here.
  commands.close();
  // The waiting turns go first, so held and queued StartTurns land behind them.
  DeferredTurns left;
  for (auto& start : waiting.take_all()) left.push(std::move(start));
  Unstarted owed;
  auto take = [&](core::ProviderCommand& command) {
    std::visit(base::Overloaded{
                   [&](core::provider_command::StartTurn& start) { left.push(std::move(start)); },
                   [&](core::provider_command::Interrupt& stop) {
                     // Cancels only a turn already taken. With held [Interrupt B] and StartTurn B
                     // still queued, B is not in `left` yet, so it stays in `turns`.
                     if (left.cancel(stop.turn_id)) owed.cancelled.push_back(stop.turn_id);
                   },
                   [](core::provider_command::AnswerPermission&) {},
                   [](core::provider_command::Shutdown&) {},
               },
               command);
  };
  for (auto& command : held) take(command);
  while (auto queued = commands.try_recv()) take(*queued);
  owed.turns = left.take_all();
  return owed;
}

}  // namespace jov::providers
