/*
 * Each member holds the one mutex only for its own update, lookup or check.
 */
#include "server/hub/team_states.h"

namespace jov::server::hub {

void TeamStates::apply(const core::CrossBotEvent& event) {
  std::lock_guard lock(mu_);
  core::apply_team_state(table_, event);
}

core::TeamState TeamStates::get(const core::ThreadId& team) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(team);
  // An unknown team reads as fresh without gaining an entry, so contains stays false.
  if (it == table_.end()) return core::TeamState::fresh(team);
  return it->second;
}

bool TeamStates::contains(const core::ThreadId& team) const {
  std::lock_guard lock(mu_);
  return table_.contains(team);
}

}  // namespace jov::server::hub
