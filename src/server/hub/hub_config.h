// The sizes of the event hub: how many published events the replay ring
// keeps (by count and by bytes), how deep the fan-out to open streams is, and
// how often many waiting streams are woken.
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
  // Waking many streams together (hub.h): with N streams subscribed, a
  // wake-up follows the previous one by at least N x `wake_us_per_stream`
  // microseconds, and never by more than `wake_spacing_most_ms`. 0 (the
  // default here): every publication wakes at once. The daemon sets 20 us.
  std::uint64_t wake_us_per_stream = 0;
  std::uint64_t wake_spacing_most_ms = 50;
  // The most either may be: past it, events would wait longer than any
  // client expects.
  static constexpr std::uint64_t kMostWakeUsPerStream = 1000;
  static constexpr std::uint64_t kMostWakeSpacingMs = 1000;

  // Every size above 0, and the fan-out no deeper than the ring, so that a
  // stream that fell behind the fan-out can always catch up from the ring.
  // The error is the text start-up prints.
  std::expected<void, std::string> validate() const;
};

}  // namespace jov::server::hub
