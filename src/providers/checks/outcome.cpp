/*
 * Builds the failed outcome and derives the list of distinct reasoning levels that each successful
 * check reports next to its models.
 */
#include "providers/checks/outcome.h"

#include <algorithm>
#include <utility>

namespace jov::providers::checks {

CheckOutcome CheckOutcome::failed(std::string error) {
  CheckOutcome out;
  out.error = std::move(error);
  return out;
}

std::vector<std::string> levels_of(const std::vector<core::ModelOption>& models) {
  std::vector<std::string> out;
  for (const core::ModelOption& model : models) {
    for (const core::ReasoningEffort& level : model.supported_reasoning) {
      // A linear search keeps first-seen order. For example, models offering [low, high] and
      // [high, medium] give [low, high, medium].
      if (std::ranges::find(out, level.text()) == out.end()) out.push_back(level.text());
    }
  }
  return out;
}

}  // namespace jov::providers::checks
