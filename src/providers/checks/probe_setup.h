// What every check and model probe of a provider's program starts from: how
// long it waits for the program (`ProbeTimeouts`) and the directory it runs
// the program in when the program needs no other (`temp_dir`). Used by the
// draft check (checks/draft.h), the model probe (checks/probe_models.h) and
// the Codex probe (codex/probe.h). Plain values and reads of the
// environment; thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>

#include "base/number.h"
#include "providers/acp/probe.h"
#include "rt/time.h"

namespace jov::providers::checks {

// The variables `ProbeTimeouts::from_env` reads, with their defaults in
// milliseconds.
inline constexpr base::LenientSetting kCodexRequestSetting{"JOV_CODEX_PROBE_REQUEST_MS", 15'000};
inline constexpr base::LenientSetting kAcpRequestSetting{"JOV_ACP_PROBE_REQUEST_MS", 10'000};
inline constexpr base::LenientSetting kAcpTotalSetting{"JOV_ACP_PROBE_TOTAL_MS", 12'000};
inline constexpr std::array kProbeSettings{kCodexRequestSetting, kAcpRequestSetting, kAcpTotalSetting};

// How long a check or a model probe waits for the program it started.
struct ProbeTimeouts {
  rt::Duration codex_request = std::chrono::milliseconds(kCodexRequestSetting.fallback);  // each Codex request
  acp::ProbeLimits acp;  // 10 s per request, 12 s in all

  // JOV_CODEX_PROBE_REQUEST_MS, JOV_ACP_PROBE_REQUEST_MS and
  // JOV_ACP_PROBE_TOTAL_MS, each when it holds a positive number of
  // milliseconds (`base::read_lenient`); otherwise the default, without a
  // word here (the daemon warns of it once, at start). Reads the
  // environment.
  static ProbeTimeouts from_env();
};

// The system's temporary directory ("/tmp" when even that cannot be read).
std::filesystem::path temp_dir();

}  // namespace jov::providers::checks
