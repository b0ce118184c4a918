// The outcome of a provider check, whatever the kind: did the command start
// an agent that answered, and what does it offer? Filled by the Codex check
// (codex/check.h), the ACP check (acp/check.h) and the draft check for the
// fake kind (checks/draft.h); shown by the provider check route. A plain
// value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"

namespace jov::providers::checks {

struct CheckOutcome {
  bool ok = false;
  std::optional<std::uint16_t> protocol_version;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  std::vector<std::string> capabilities;
  std::vector<core::ModelOption> models;
  std::vector<std::string> thought_levels;
  std::optional<std::string> error;

  // `ok` false with `error` set and empty lists.
  static CheckOutcome failed(std::string error);
};

// Each supported level once, in first-seen order over the models.
std::vector<std::string> levels_of(const std::vector<core::ModelOption>& models);

}  // namespace jov::providers::checks
