// The sizes of the event hub: how many published events the replay ring
// keeps (by count and by bytes), how deep the fan-out to open streams is, and
// how many waiting streams are woken at once.
//
// A plain value; `validate` is pure and thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace jov::server::hub {

struct HubConfig {
  std::uint64_t replay_capacity = 4096;      // the most events the replay ring keeps
  std::uint64_t broadcast_capacity = 1024;   // the depth of the fan-out to open streams
  std::uint64_t replay_bytes = 64ull << 20;  // the most bytes of renderings the ring keeps (the newest is always kept)
  // How many waiting streams may be woken and still be writing at once
  // (hub.h, "Waking"): past it, the others wait for a turn and each takes
  // everything published meanwhile in one write. 0 (the default here): no
  // limit, every publication wakes every waiting stream at once. The daemon
  // sets one per runtime thread.
  std::uint64_t writers_at_once = 0;

  // Every size above 0, and the fan-out no deeper than the ring, so that a
  // stream that fell behind the fan-out can always catch up from the ring.
  // The error is the text start-up prints.
  std::expected<void, std::string> validate() const;
};

}  // namespace jov::server::hub
