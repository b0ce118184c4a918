/*
 * Reads the probe timeouts from the environment and picks the directory that probes run their
 * program in.
 */
#include "providers/checks/probe_setup.h"

#include <system_error>

#include "providers/acp/timing.h"

namespace jov::providers::checks {

// These compile-time checks tie acp::ProbeLimits' own defaults to the settings' fallbacks, so the
// struct defaults and the fallbacks cannot drift apart.
static_assert(acp::ProbeLimits{}.request == std::chrono::milliseconds(kAcpRequestSetting.fallback));
static_assert(acp::ProbeLimits{}.total == std::chrono::milliseconds(kAcpTotalSetting.fallback));

ProbeTimeouts ProbeTimeouts::from_env() {
  ProbeTimeouts t;
  t.codex_request = acp::env_millis(kCodexRequestSetting);
  t.acp.request = acp::env_millis(kAcpRequestSetting);
  t.acp.total = acp::env_millis(kAcpTotalSetting);
  return t;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  // On any error the fixed "/tmp" is returned without checking that it exists.
  if (ec) return "/tmp";
  return dir;
}

}  // namespace jov::providers::checks
