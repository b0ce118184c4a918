/*
 * Implements the JSON forms of viewer state and snooze settings, the check of a requested snooze
 * against the clock, and its conversion into the `snoozed_until` value a viewer state holds.
 * validate and snoozed_until are independent: snoozed_until converts a timed setting without
 * looking at the clock, so it neither rejects a zero nor a past instant.
 */
#include "core/read_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "json/shape.h"

namespace jov::core {

namespace {

constexpr json::Field<ViewerThreadState> kViewerFields[] = {
    json::required<&ViewerThreadState::user_id>("user_id"),
    json::required<&ViewerThreadState::thread_id>("thread_id"),
    json::optional<&ViewerThreadState::last_read_message_id>("last_read_message_id"),
    json::required<&ViewerThreadState::marked_unread>("marked_unread"),
    json::optional<&ViewerThreadState::snoozed_until>("snoozed_until"),
};
constexpr json::Shape<ViewerThreadState> kViewer{"struct ViewerThreadState", kViewerFields};

using SnoozeValue = std::variant<SnoozeSetting::UntilActivity, SnoozeSetting::Timed, SnoozeSetting::Clear>;

// The tag-only variants have no fields, so their shapes take an empty field list and their JSON
// holds only "type".
constexpr json::Shape<SnoozeSetting::UntilActivity> kUntilActivity{"struct variant SnoozeSetting::UntilActivity", {}};
constexpr json::Field<SnoozeSetting::Timed> kTimedFields[] = {
    json::required<&SnoozeSetting::Timed::until_ms>("until_ms"),
};
constexpr json::Shape<SnoozeSetting::Timed> kTimed{"struct variant SnoozeSetting::Timed", kTimedFields};
constexpr json::Shape<SnoozeSetting::Clear> kClear{"struct variant SnoozeSetting::Clear", {}};

constexpr json::Case<SnoozeValue> kSnoozeCases[] = {
    json::variant_case<SnoozeValue, SnoozeSetting::UntilActivity, kUntilActivity>("until_activity"),
    json::variant_case<SnoozeValue, SnoozeSetting::Timed, kTimed>("timed"),
    json::variant_case<SnoozeValue, SnoozeSetting::Clear, kClear>("clear"),
};
// The names follow the alternative order UntilActivity, Timed, Clear.
constexpr std::string_view kSnoozeNames[] = {"until_activity", "timed", "clear"};
constexpr json::TaggedShape<SnoozeValue> kSnooze{"internally tagged enum SnoozeSetting", "type", kSnoozeCases,
                                                 kSnoozeNames};

}  // namespace

void write_json(json::Writer& w, const ViewerThreadState& x) { json::write_record(w, x, kViewer); }

std::expected<void, std::string> SnoozeSetting::validate(std::uint64_t now_ms) const {
  const Timed* timed = std::get_if<Timed>(&value);
  if (timed == nullptr) return {};
  // 0 is refused because snoozed_until maps until-activity to 0; once stored, a timed 0 would read
  // as until-activity.
  if (timed->until_ms == 0) {
    return std::unexpected(std::string("timed snooze needs an epoch-ms instant; 0 is reserved for until-activity"));
  }
  // Equality fails too: an instant equal to now_ms is not in the future.
  if (timed->until_ms <= now_ms) {
    return std::unexpected(
        fmt::format("timed snooze instant {} is not in the future (server now {})", timed->until_ms, now_ms));
  }
  return {};
}

std::optional<std::uint64_t> SnoozeSetting::snoozed_until() const {
  if (std::holds_alternative<UntilActivity>(value)) return std::uint64_t{0};
  // Clamps any instant above the store's limit; for example, the largest uint64 value comes back
  // as kLatestSnoozeMs.
  if (const Timed* timed = std::get_if<Timed>(&value)) return std::min(timed->until_ms, kLatestSnoozeMs);
  return std::nullopt;
}

bool read_json(json::Reader& r, json::Value& v, SnoozeSetting& out) {
  return json::read_tagged(r, v, out.value, kSnooze);
}
void write_json(json::Writer& w, const SnoozeSetting& x) { json::write_tagged(w, x.value, kSnooze); }

}  // namespace jov::core
