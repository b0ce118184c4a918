/*
 * Pure helpers for one ACP turn: reasoning section numbers, the permission answer, the quiet
 * notice's wording and the watchdog's next step.
 */
#include "providers/acp/turn_bookkeeping.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace jov::providers::acp {

std::uint32_t ThoughtSections::next() {
  if (!open_) {
    // The first section is 0 because nothing has been used yet. Each reopening after close() takes
    // the next number, which stops at the 32-bit maximum instead of wrapping.
    if (used_ && section_ != std::numeric_limits<std::uint32_t>::max()) ++section_;
    open_ = true;
    used_ = true;
  }
  return section_;
}

std::optional<std::string> choose_permission_option(const std::vector<PermissionOption>& options, bool reject) {
  const char* first = reject ? "reject_once" : "allow_once";
  const char* second = reject ? "reject_always" : "allow_always";
  // Kinds form the outer loop, so an allow_once anywhere in the list wins over an earlier
  // allow_always.
  for (const char* kind : {first, second}) {
    for (const auto& o : options) {
      if (o.kind == kind) return o.option_id;
    }
  }
  return std::nullopt;
}

std::string quiet_notice_text(rt::Duration quiet, rt::Duration elapsed) {
  return fmt::format("ACP agent has sent nothing for {}; the turn is still running ({} elapsed). Press Stop to end it.",
                     format_quiet_duration(quiet), format_quiet_duration(elapsed));
}

WatchdogStep watchdog_step(const AcpTiming& timing, rt::Duration since_progress, rt::Duration quiet,
                           bool permission_pending) {
  using Kind = WatchdogStep::Kind;
  if (permission_pending) return {Kind::wait, timing.quiet_tick};
  if (since_progress >= timing.turn_idle) return {Kind::fail, {}};
  const rt::Duration remaining = timing.turn_idle - since_progress;
  // With the defaults, since_progress 100 s and quiet 30 s give a wait of min(800 s, 30 s) = 30 s.
  // At quiet 70 s the result is a notice and a 15 s wait.
  if (quiet < timing.quiet_notice) return {Kind::wait, std::min(remaining, timing.quiet_notice - quiet)};
  return {Kind::notify, std::min(remaining, timing.quiet_tick)};
}

}  // namespace jov::providers::acp
