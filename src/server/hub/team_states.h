// The live state of every team the daemon has heard about since it started,
// in memory only.
//
// The event forwarder is the only writer: it applies each cross-bot event
// (core::apply_team_state) before publishing it, so a client that saw an
// event and then asks a team route reads a table that already holds it.
// Readers copy what they need. A team with no entry has the fresh state.
//
// Thread-safety: shared by reference (std::shared_ptr); one mutex, held only
// for the update or the copy, never across a wait or another lock.
#pragma once

#include <mutex>

#include "core/cross_bot_command.h"
#include "core/ids.h"

namespace jov::server::hub {

class TeamStates {
 public:
  void apply(const core::CrossBotEvent& event);
  // The team's state, or the fresh state when it has no entry.
  core::TeamState get(const core::ThreadId& team) const;
  bool contains(const core::ThreadId& team) const;

 private:
  mutable std::mutex mu_;
  core::TeamStateTable table_;
};

}  // namespace jov::server::hub
