// Each person's own view of a thread (`ViewerThreadState`) and a requested
// snooze (`SnoozeSetting`).
//
// JSON:
//   ViewerThreadState {"user_id","thread_id","last_read_message_id",
//                      "marked_unread","snoozed_until"}, all always written,
//                      an unset optional as null (written only);
//   SnoozeSetting     tagged on "type": {"type":"until_activity"},
//                      {"type":"timed","until_ms":N}, {"type":"clear"}.
//
// Plain values: safe to copy and move between threads. `validate` reports
// its failures as texts; reading reports the reader's errors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/ids.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

struct ViewerThreadState {
  UserId user_id;
  ThreadId thread_id;
  std::optional<MessageId> last_read_message_id;
  bool marked_unread = false;
  // Unset: not snoozed. 0: snoozed until the thread sees new activity.
  // Otherwise the epoch-ms instant at which the snooze ends.
  std::optional<std::uint64_t> snoozed_until;

  friend bool operator==(const ViewerThreadState&, const ViewerThreadState&) = default;
};

void write_json(json::Writer& w, const ViewerThreadState& x);

// The latest snooze instant kept: the store holds signed 64-bit numbers, so a
// later instant (which no clock reaches anyway) is kept as this one.
inline constexpr std::uint64_t kLatestSnoozeMs = 9'223'372'036'854'775'807ULL;

struct SnoozeSetting {
  // Until the thread sees new activity.
  struct UntilActivity {
    friend bool operator==(const UntilActivity&, const UntilActivity&) = default;
  };
  // Until an epoch-ms instant.
  struct Timed {
    std::uint64_t until_ms = 0;
    friend bool operator==(const Timed&, const Timed&) = default;
  };
  // End the snooze.
  struct Clear {
    friend bool operator==(const Clear&, const Clear&) = default;
  };

  std::variant<UntilActivity, Timed, Clear> value;

  // Given the current time: a timed setting fails when its instant is 0
  // ("timed snooze needs an epoch-ms instant; 0 is reserved for
  // until-activity") or not later than now ("timed snooze instant {} is not
  // in the future (server now {})"); every other setting passes.
  std::expected<void, std::string> validate(std::uint64_t now_ms) const;

  // The viewer state's `snoozed_until` this setting asks for: 0 for
  // until-activity, the instant for timed (at most `kLatestSnoozeMs`), unset
  // for clear.
  std::optional<std::uint64_t> snoozed_until() const;

  friend bool operator==(const SnoozeSetting&, const SnoozeSetting&) = default;
};

bool read_json(json::Reader& r, json::Value& v, SnoozeSetting& out);
void write_json(json::Writer& w, const SnoozeSetting& x);

}  // namespace jov::core
