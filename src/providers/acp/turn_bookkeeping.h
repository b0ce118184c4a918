// The bookkeeping of one ACP turn that is plain arithmetic: reasoning
// sections, the watchdog's next step, the quiet notice's text and the
// answer to a permission request. Plain
// values and pure functions, owned and called by the session's one task
// (session.h); not thread-safe, nothing fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "providers/acp/messages.h"
#include "providers/acp/timing.h"
#include "rt/time.h"

namespace jov::providers::acp {

// Reasoning text of a turn comes in numbered sections: reply text closes
// the open one, and the next reasoning text opens the following number.
class ThoughtSections {
 public:
  // The section the next reasoning text belongs to (opening one if none is).
  std::uint32_t next();
  // Reply text came: the next reasoning text starts a new section.
  void close() { open_ = false; }

 private:
  std::uint32_t section_ = 0;
  bool open_ = false;
  bool used_ = false;
};

// "ACP agent has sent nothing for {}; the turn is still running ({} elapsed).
// Press Stop to end it."
std::string quiet_notice_text(rt::Duration quiet, rt::Duration elapsed);

// What the watchdog does next.
struct WatchdogStep {
  enum class Kind { fail, notify, wait };
  Kind kind;
  rt::Duration wait{};
  friend bool operator==(const WatchdogStep&, const WatchdogStep&) = default;
};
// Fails the turn after the idle limit without progress, sends quiet notices
// after the quiet limit and then every tick; neither while a permission of
// the turn waits (then it looks again after a tick).
WatchdogStep watchdog_step(const AcpTiming& timing, rt::Duration since_progress, rt::Duration quiet,
                           bool permission_pending);

// The option that answers a permission request. Approve: the first
// allow_once, else the first allow_always. Deny: the first reject_once, else
// the first reject_always. None fits: nullopt.
std::optional<std::string> choose_permission_option(const std::vector<PermissionOption>& options, bool reject);

// How long a cancelled turn may take to end before it is ended as cancelled.
inline constexpr auto cancel_grace = std::chrono::seconds(2);

}  // namespace jov::providers::acp
