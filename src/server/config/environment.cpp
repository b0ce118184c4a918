/*
 * Reads the daemon's numeric environment settings from one fixed table into a `Cli`, and gathers
 * warnings for the lenient settings that other parts read. `read_environment` walks `kEnvNumbers`
 * in table order: for each variable that is set, it trims the text, reads it as a count up to the
 * setting's largest value, refuses 0 where the setting has a `zero_would` text, then stores it
 * through the setting's setter. The first failure returns "<NAME>: <why>" at once, leaving the
 * earlier settings already stored in `cli`. `lenient_warnings` changes nothing: it asks
 * `base::read_lenient` about every setting of four tables and keeps only the warnings.
 */
#include "server/config/environment.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "base/number.h"
#include "base/text.h"
#include "core/rules/attachment_rules.h"
#include "providers/acp/timing.h"
#include "providers/checks/probe_setup.h"
#include "providers/codex/settings.h"
#include "rt/time.h"

namespace jov::server::config {
namespace {

// One numeric setting: its name, what 0 would do when 0 is refused (empty:
// 0 is taken, and means "never" or "no limit"), its largest value, and where
// it goes.
struct EnvNumber {
  std::string_view name;
  std::string_view zero_would;
  std::uint64_t most;
  // A plain function pointer, which a captureless lambda converts to, so the whole table can be
  // `constexpr`.
  void (*set)(Cli&, std::uint64_t);
};

// No bound past what the count type holds, so only `read_count`'s own "too large" check applies.
constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
// The longest a resource route waits for its change to show: an hour.
constexpr std::uint64_t kMostVisibilityMs = 3'600'000;

// Milliseconds, clamped to the clock's range: a larger count would overflow
// on the way to the clock's nanoseconds.
std::chrono::steady_clock::duration millis(std::uint64_t n) { return rt::saturating_millis(n); }

// The order here is the order of the reads, so when two variables are bad, the one listed first is
// the one reported.
constexpr EnvNumber kEnvNumbers[] = {
    {"JOV_HTTP_HEADER_TIMEOUT_MS", "would drop every client whose request head is not there as it connects", kAny,
     [](Cli& cli, std::uint64_t n) { cli.options.http.header_timeout = millis(n); }},
    {"JOV_HTTP_BODY_STALL_MS", "would cut off every body that pauses between two reads", kAny,
     [](Cli& cli, std::uint64_t n) { cli.options.http.body_stall_timeout = millis(n); }},
    {"JOV_HTTP_BODY_TIMEOUT_MS", "would cut off every body that does not come in one read", kAny,
     [](Cli& cli, std::uint64_t n) { cli.options.http.body_timeout = millis(n); }},
    {"JOV_HTTP_BODY_MIN_RATE", "would give a large body no more time than a small one", kAny,
     [](Cli& cli, std::uint64_t n) { cli.options.http.body_min_rate = static_cast<std::size_t>(n); }},
    {"JOV_HTTP_BODY_BUDGET_BYTES", "", kAny,  // checked against the routes' limits (command_line.cpp)
     [](Cli& cli, std::uint64_t n) { cli.options.http.body_budget = static_cast<std::size_t>(n); }},
    {"JOV_HTTP_STRANGER_BODY_BUDGET_BYTES", "", kAny,  // checked against pairing's limit (command_line.cpp)
     [](Cli& cli, std::uint64_t n) { cli.options.http.stranger_body_budget = static_cast<std::size_t>(n); }},
    {"JOV_HTTP_MAX_CONNECTIONS", "would take no connection (unset: a cap from the descriptor limit)", kAny,
     [](Cli& cli, std::uint64_t n) { cli.options.http.max_connections = static_cast<std::size_t>(n); }},
    {"JOV_HTTP_WRITE_STALL_MS", "", kAny,  // 0: never
     [](Cli& cli, std::uint64_t n) { cli.options.http.write_stall = millis(n); }},
    {"JOV_STREAM_STALL_MS", "", kAny,  // 0: never
     [](Cli& cli, std::uint64_t n) { cli.options.http.stream_stall = millis(n); }},
    {"JOV_EVENT_WRITERS_AT_ONCE", "", kAny,  // 0: no limit
     [](Cli& cli, std::uint64_t n) { cli.config.hub.writers_at_once = n; }},
    {"JOV_VISIBILITY_TIMEOUT_MS", "would answer every change with 503 before it could show", kMostVisibilityMs,
     [](Cli& cli, std::uint64_t n) { cli.options.visibility_timeout = std::chrono::milliseconds(n); }},
};

}  // namespace

std::expected<void, std::string> read_environment(Cli& cli, const EnvLookup& env) {
  for (const EnvNumber& setting : kEnvNumbers) {
    const std::optional<std::string> raw = env(setting.name);
    // An unset variable leaves the field at the default the caller put there.
    if (!raw) continue;
    // Surrounding white space is dropped first, so " 500\n" reads as 500, while "500ms" is still
    // an error.
    const auto n = base::read_count(base::trim_unicode(*raw), setting.most);
    if (!n) return std::unexpected(fmt::format("{}: {}", setting.name, n.error()));
    // For example, JOV_HTTP_WRITE_STALL_MS=0 has an empty `zero_would` and sets a zero write
    // stall, but JOV_HTTP_HEADER_TIMEOUT_MS=0 returns "JOV_HTTP_HEADER_TIMEOUT_MS: 0 would drop
    // every client whose request head is not there as it connects; give at least 1".
    if (*n == 0 && !setting.zero_would.empty()) {
      return std::unexpected(fmt::format("{}: 0 {}; give at least 1", setting.name, setting.zero_would));
    }
    setting.set(cli, *n);
  }
  return {};
}

std::vector<std::string> lenient_warnings(const EnvLookup& env) {
  std::vector<std::string> warnings;
  auto check = [&](std::span<const base::LenientSetting> settings) {
    for (const base::LenientSetting& setting : settings) {
      // `env` is asked once per setting; the value read is thrown away and only the warning is
      // kept, since each owner reads its setting itself.
      if (auto read = base::read_lenient(setting, env(setting.name)); read.warning) {
        warnings.push_back(std::move(*read.warning));
      }
    }
  };
  // The tables are checked in this fixed order, which is the order of the warnings returned.
  check(core::kAttachmentSettings);
  check(providers::codex::kEnvSettings);
  check(providers::acp::kTimingSettings);
  check(providers::checks::kProbeSettings);
  return warnings;
}

}  // namespace jov::server::config
