// Codex session settings: the program, thread options and durations.
#include "providers/codex/settings.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "json/write.h"

namespace jov::providers::codex {
namespace {

// Builds agent a1 with the given Codex config. The kind can be overridden so that a Codex config
// can be paired with another kind.
core::AgentRecord codex_agent(core::AgentConfig::Codex config, core::AgentKind kind = core::AgentKind::codex) {
  core::AgentRecord a;
  a.id = core::AgentId("a1");
  a.kind = kind;
  a.config.value = std::move(config);
  return a;
}

// The variable is trimmed, and a leading '+' is allowed. Zero, negatives, fractions, non-digits, a
// bare '+', empty text and values past UINT64_MAX all fall back to the setting's 900'000 ms, which
// is 900 s.
TEST(CodexSettings, PositiveMillisTakesOnlyPositiveWholeNumbers) {
  constexpr base::LenientSetting setting{"JOV_TEST_MS", 900'000};
  const auto fallback = std::chrono::seconds(900);
  struct Case {
    const char* value;
    rt::Duration want;
  };
  const Case cases[] = {
      {" 1500 ", std::chrono::milliseconds(1500)},
      {"+250", std::chrono::milliseconds(250)},
      {"0", fallback},
      {"-1", fallback},
      {"1.5", fallback},
      {"abc", fallback},
      {"+", fallback},
      {"", fallback},
      {"18446744073709551616", fallback},
  };
  for (const Case& c : cases) {
    ::setenv("JOV_TEST_MS", c.value, 1);
    EXPECT_EQ(positive_millis(setting), c.want) << "'" << c.value << "'";
  }
  ::unsetenv("JOV_TEST_MS");
  // An unset variable gives the same fallback as a refused one.
  EXPECT_EQ(positive_millis(setting), fallback);
  ::setenv("JOV_TEST_MS", "18446744073709551615", 1);
  // UINT64_MAX itself is accepted, so the result is clamped by rt::saturating_millis rather than
  // overflowing the duration.
  EXPECT_EQ(positive_millis(setting), rt::saturating_millis(UINT64_MAX)) << "saturates";
  ::unsetenv("JOV_TEST_MS");
}

TEST(CodexSettings, ProgramAndThreadOptions) {
  ::unsetenv("JOV_CODEX_BIN");
  // With no approval policy configured it defaults to "on-request", and the thread options carry
  // cwd, the policy, the sandbox and ephemeral:true.
  auto plain = CodexSettings::from_agent(
      codex_agent({std::nullopt, "/w", std::nullopt, "read-only", std::nullopt, std::nullopt}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->program, "codex");
  EXPECT_EQ(plain->args, (std::vector<std::string>{"app-server", "--stdio"}));
  EXPECT_EQ(json::to_text(plain->thread_start_params()),
            R"({"cwd":"/w","approvalPolicy":"on-request","sandbox":"read-only","ephemeral":true})");

  ::setenv("JOV_CODEX_BIN", "/opt/bin/codex", 1);
  // JOV_CODEX_BIN replaces the default program, but a program named in the agent's config (the
  // sixth field) wins over the variable.
  EXPECT_EQ(CodexSettings::from_agent(codex_agent({})).value().program, "/opt/bin/codex");
  EXPECT_EQ(CodexSettings::from_agent(codex_agent({std::nullopt, "/w", "", std::nullopt, std::nullopt, "mine"}))
                .value()
                .program,
            "mine");
  ::unsetenv("JOV_CODEX_BIN");
  // An empty approval policy is kept as empty and is not replaced by the default.
  EXPECT_EQ(CodexSettings::from_agent(codex_agent({std::nullopt, "/w", "", std::nullopt, std::nullopt, std::nullopt}))
                .value()
                .approval_policy,
            "");
}

TEST(CodexSettings, RefusesAgentsThatAreNotCodexAgents) {
  // Two mismatches give two different errors: a Codex config under another kind, and the codex
  // kind with an ACP config.
  auto acp_kind = CodexSettings::from_agent(codex_agent({}, core::AgentKind::acp));
  EXPECT_EQ(acp_kind.error().to_string(), "provider unavailable: agent a1 is registered as Acp with a Codex config");
  core::AgentRecord acp_config;
  acp_config.id = core::AgentId("a2");
  acp_config.kind = core::AgentKind::codex;
  acp_config.config.value = core::AgentConfig::Acp{};
  EXPECT_EQ(CodexSettings::from_agent(acp_config).error().to_string(),
            "provider unavailable: agent a2 (Codex) is not a Codex agent");
}

}  // namespace
}  // namespace jov::providers::codex
