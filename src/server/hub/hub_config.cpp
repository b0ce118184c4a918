/*
 * Checks a HubConfig's sizes in order and returns the first broken rule as text.
 */
#include "server/hub/hub_config.h"

#include <fmt/format.h>

namespace jov::server::hub {

std::expected<void, std::string> HubConfig::validate() const {
  if (replay_capacity == 0) return std::unexpected("replay_capacity must be > 0");
  if (broadcast_capacity == 0) return std::unexpected("broadcast_capacity must be > 0");
  if (replay_bytes == 0) return std::unexpected("replay_bytes must be > 0");
  // Equal depths pass; with replay_capacity 4096, a broadcast_capacity of 4097 fails.
  if (broadcast_capacity > replay_capacity) {
    return std::unexpected(fmt::format(
        "broadcast_capacity ({}) must be <= replay_capacity ({}) so a lagged receiver can recover from the replay ring",
        broadcast_capacity, replay_capacity));
  }
  return {};
}

}  // namespace jov::server::hub
