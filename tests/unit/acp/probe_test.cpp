// The discovery probe against real child processes (the line channel's own
// tests are in tests/unit/providers/jsonrpc_test.cpp).
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acp_test_util.h"
#include "providers/acp/check.h"
#include "providers/acp/probe.h"
#include "providers/agent_program.h"

namespace jov::providers::acp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_on;

// Fixture whose spawn starts a program on rt_ and hands back the child, and whose probe starts the
// scripted agent with extra flags and runs discovery on it.
class AcpChildTest : public ::testing::Test {
 protected:
  // Runs start_agent_program to completion on rt_. The streamed message shows the start error from
  // whichever layer of the nested result failed.
  rt::Child spawn(std::vector<std::string> args, std::string program = test::python()) {
    auto started = run_on(rt_, start_agent_program(rt_.executor(), program, args, {}, {}));
    EXPECT_TRUE(started && *started) << (started ? started->error().message() : started.error());
    return std::move(**started);
  }
  // The script path comes first and the flags follow it. The child is moved into the probe, which
  // is given a relative directory.
  asio::awaitable<std::expected<AcpProbe, std::string>> probe(std::vector<std::string> flags, ProbeLimits limits = {}) {
    std::vector<std::string> args{test::agent_script()};
    for (auto& f : flags) args.push_back(std::move(f));
    rt::Child child = spawn(args);
    co_return co_await probe_session_config_options(std::move(child), "relative/dir", limits);
  }
  rt::Runtime rt_{2};
};

// --config-options makes the scripted agent offer four options. The second is checked in full,
// including its choices in order and its current value, and the third is checked only for its
// category.
TEST_F(AcpChildTest, AProbeReportsTheAgentAndItsOptions) {
  auto r = run_on(rt_, probe({"--config-options"}));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r) << r->error();
  const AcpProbe& p = **r;
  EXPECT_EQ(p.protocol_version, 1);
  EXPECT_EQ(p.agent_name, "scripted-agent");
  EXPECT_EQ(p.agent_version, "1.2.3");
  // Capabilities are expected in this exact order, not as a set.
  EXPECT_EQ(p.capabilities, (std::vector<std::string>{"loadSession", "image", "embeddedContext"}));
  ASSERT_EQ(p.config_options.size(), 4u);
  EXPECT_EQ(p.config_options[1], (AcpConfigOption{"model",
                                                  "Model",
                                                  {{"o3", "O3"}, {"gpt-5", "GPT-5"}},
                                                  "Which model answers",
                                                  "o3",
                                                  AcpConfigCategory::model}));
  EXPECT_EQ(p.config_options[2].category, AcpConfigCategory::thought_level);
}

// The first probe shows that protocol version 2 is accepted as readily as 1, and that without
// agent info the name is empty and no options are reported.
TEST_F(AcpChildTest, AProbeTakesAnyVersionAndReportsEachFailure) {
  auto v2 = run_on(rt_, probe({"--protocol-version", "2", "--no-agent-info"}));
  ASSERT_TRUE(v2 && *v2);
  EXPECT_EQ((*v2)->protocol_version, 2);
  EXPECT_FALSE((*v2)->agent_name);
  EXPECT_TRUE((*v2)->config_options.empty());

  struct Case {
    std::vector<std::string> flags;
    ProbeLimits limits;
    std::vector<std::string> texts;  // any of them
  };
  // The first limit covers initialize: an agent that never answers fails after 1 s. In the second
  // case each delay, 1.5 s, is below both limits, but the two together add to 3 s, beyond the 2 s
  // second limit, so discovery as a whole times out. An agent that exits at once may be noticed
  // during initialize or afterwards, so either text is accepted.
  const std::vector<Case> cases = {
      {{"--never-answer-initialize"}, {1s, 5s}, {"ACP initialize timed out"}},
      {{"--initialize-delay-ms", "1500", "--new-session-delay-ms", "1500"}, {3s, 2s}, {"ACP discovery timed out"}},
      {{"--exit-at-start"}, {}, {"ACP initialize failed: connection closed", "ACP discovery closed before answering"}},
  };
  for (const auto& c : cases) {
    auto r = run_on(rt_, probe(c.flags, c.limits));
    ASSERT_TRUE(r) << r.error();
    // The probe must fail. The first flag names the case in the message.
    ASSERT_FALSE(*r) << c.flags[0];
    EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), r->error()), c.texts.end()) << r->error();
  }
}

}  // namespace
}  // namespace jov::providers::acp

namespace jov::providers::acp {
namespace {

TEST(AcpCheckRulesTest, ModelsTakeTheThoughtLevelsAndTheCurrentOneItsDefault) {
  // The model option's choices become models, and the thought_level option's choices become each
  // model's levels, lowercased from the label or from the id when the label is blank ("HI" with
  // label " " gives "hi"). Only the model equal to the model option's current value gets a
  // default, taken from the level option's current choice: "lo", labelled "Low", gives "low". A
  // blank model label falls back to the id.
  const std::vector<AcpConfigOption> options = {
      {"mode", "Mode", {{"ask", "Ask"}}, std::nullopt, "ask", AcpConfigCategory::other},
      {"effort", "Effort", {{"lo", "Low"}, {"HI", " "}}, std::nullopt, "lo", AcpConfigCategory::thought_level},
      {"model", "Model", {{"a", "Model A"}, {"b", ""}}, "desc", "a", AcpConfigCategory::model},
  };
  const auto models = acp_models(options);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "a");
  EXPECT_EQ(models[0].label, "Model A");
  EXPECT_EQ(models[0].description, "desc");
  ASSERT_TRUE(models[0].default_reasoning);
  EXPECT_EQ(models[0].default_reasoning->text(), "low");
  EXPECT_EQ(models[1].label, "b");
  EXPECT_FALSE(models[1].default_reasoning);
  EXPECT_EQ(checks::levels_of(models), (std::vector<std::string>{"low", "hi"}));
  // Without a model-category option there are no models at all.
  EXPECT_TRUE(acp_models({options[0], options[1]}).empty());
  // A model option with no level option gives models with no levels and no default.
  const auto no_levels = acp_models({options[2]});
  EXPECT_TRUE(no_levels[0].supported_reasoning.empty());
  EXPECT_FALSE(no_levels[0].default_reasoning);

  // levels_of merges several models' levels in first-seen order, dropping repeats: low and medium
  // from a, then high from b.
  auto a = core::ModelOption::create("x", "");
  auto b = a;
  a.supported_reasoning = {core::ReasoningEffort::create("low"), core::ReasoningEffort::create("medium")};
  b.supported_reasoning = {core::ReasoningEffort::create("medium"), core::ReasoningEffort::create("high")};
  EXPECT_EQ(checks::levels_of({a, b}), (std::vector<std::string>{"low", "medium", "high"}));
}

TEST_F(AcpChildTest, TheCheckReportsTheAgentOrWhyItFailed) {
  std::map<std::string, std::string> env{{"VIZE_CHECK", "1"}};
  // With --config-options the check succeeds and reports two models and their two levels.
  auto ok = run_on(rt_, check_acp(test::python(), {test::agent_script(), "--config-options"}, env));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->ok) << ok->error.value_or("");
  EXPECT_EQ(ok->agent_name, "scripted-agent");
  EXPECT_EQ(ok->protocol_version, 1);
  ASSERT_EQ(ok->models.size(), 2u);
  EXPECT_EQ(ok->thought_levels, (std::vector<std::string>{"low", "high"}));

  auto bare = run_on(rt_, check_acp(test::python(), {test::agent_script(), "--no-agent-info"}, {}));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->ok);
  // Without agent info from the agent, the reported name falls back to the program that was
  // started.
  EXPECT_EQ(bare->agent_name, test::python());
  EXPECT_FALSE(bare->agent_version);
  EXPECT_TRUE(bare->models.empty());

  auto missing = run_on(rt_, check_acp("/nonexistent/agent", {}, {}));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ok);
  // A program that cannot be started gives a failed result rather than an error, with the system's
  // error text in the message.
  EXPECT_EQ(missing->error, "could not start /nonexistent/agent: No such file or directory");

  // The limits are shortened so the silent agent fails quickly. Since initialize never answers, no
  // agent name is known.
  auto silent = run_on(
      rt_, check_acp(test::python(), {test::agent_script(), "--never-answer-initialize"}, {}, ProbeLimits{500ms, 1s}));
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->ok);
  EXPECT_EQ(silent->error, "ACP initialize timed out");
  EXPECT_FALSE(silent->agent_name);
}

}  // namespace
}  // namespace jov::providers::acp
