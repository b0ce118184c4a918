#include "providers/deferred_turns.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace jov::providers {

std::optional<DeferredTurns::StartTurn> DeferredTurns::pop() {
  if (turns_.empty()) return std::nullopt;
  StartTurn next = std::move(turns_.front());
  turns_.pop_front();
  return next;
}

bool DeferredTurns::cancel(const core::TurnId& turn_id) {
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

}  // namespace jov::providers
