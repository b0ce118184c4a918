// The model probe of saved records: the kinds that start nothing, the kind
// whose configuration does not fit it, and the probe timers from the
// environment. Probes of real programs are covered end to end.
#include "providers/checks/probe_models.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "providers/model_lists.h"
#include "test_util.h"

namespace jov::providers::checks {
namespace {

using test::run_on;

core::ProviderRecord record(core::ProviderKind kind, core::ProviderConfig config) {
  return core::ProviderRecord::create(kind, "p", std::move(config));
}

core::ProviderConfig codex_config() {
  core::ProviderConfig::Codex c;
  c.command = "/nonexistent";
  return {c};
}

core::ProviderConfig acp_config() {
  core::ProviderConfig::Acp c;
  c.command = "/nonexistent";
  return {c};
}

TEST(ProbeModels, FakeAndMismatchedRecordsStartNothing) {
  rt::Runtime rt{1};
  struct Case {
    core::ProviderKind kind;
    core::ProviderConfig config;
    std::expected<std::vector<core::ModelOption>, std::string> want;
  };
  const std::vector<Case> cases = {
      {core::ProviderKind::fake, codex_config(), model_lists::fake_models()},
      {core::ProviderKind::codex, acp_config(), std::unexpected(std::string("provider kind Codex cannot list models"))},
      {core::ProviderKind::acp, core::ProviderConfig{core::ProviderConfig::Fake{}},
       std::unexpected(std::string("provider kind Acp cannot list models"))},
  };
  for (const Case& c : cases) {
    auto got = run_on(rt, probe_models(record(c.kind, c.config), ProbeTimeouts{}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << core::debug(c.kind);
  }
}

TEST(ProbeModels, ProbeTimersComeFromTheEnvironment) {
  ::setenv("JOV_CODEX_PROBE_REQUEST_MS", "250", 1);
  ::setenv("JOV_ACP_PROBE_REQUEST_MS", "0", 1);  // not positive: the default stays
  ::setenv("JOV_ACP_PROBE_TOTAL_MS", " 900 ", 1);
  const ProbeTimeouts t = ProbeTimeouts::from_env();
  ::unsetenv("JOV_CODEX_PROBE_REQUEST_MS");
  ::unsetenv("JOV_ACP_PROBE_REQUEST_MS");
  ::unsetenv("JOV_ACP_PROBE_TOTAL_MS");
  EXPECT_EQ(t.codex_request, std::chrono::milliseconds(250));
  EXPECT_EQ(t.acp.request, std::chrono::seconds(10));
  EXPECT_EQ(t.acp.total, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace jov::providers::checks
