#include "providers/checks/probe_setup.h"

#include <cstdlib>
#include <system_error>

#include "base/text.h"
#include "providers/acp/timing.h"

namespace jov::providers::checks {

namespace {

void read_env(const char* name, rt::Duration& out) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return;
  if (auto ms = acp::parse_timing_ms(raw)) out = rt::saturating_millis(*ms);
}

}  // namespace

ProbeTimeouts ProbeTimeouts::from_env() {
  ProbeTimeouts t;
  read_env("JOV_CODEX_PROBE_REQUEST_MS", t.codex_request);
  read_env("JOV_ACP_PROBE_REQUEST_MS", t.acp.request);
  read_env("JOV_ACP_PROBE_TOTAL_MS", t.acp.total);
  return t;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return dir;
}

}  // namespace jov::providers::checks
