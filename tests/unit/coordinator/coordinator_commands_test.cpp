// The client commands that create agents, direct threads and teams.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using Strings = std::vector<std::string>;

class ClientCommands : public ::testing::Test {
 protected:
  // Seeds two agents straight into the fake store before each test starts the harness.
  void SetUp() override { h.store->agents = {fake_agent("a1", "Ada"), fake_agent("a2", "Bo")}; }
  CoordinatorHarness h;
};

TEST_F(ClientCommands, CreateAgentRefusals) {
  core::ProviderRecord provider =
      core::ProviderRecord::create(core::ProviderKind::codex, "Main \"codex\"", core::ProviderConfig{});
  provider.id = core::ProviderId("prov");
  core::ModelOption gpt = core::ModelOption::create("gpt", "GPT");
  gpt.supported_reasoning = {core::ReasoningEffort::create("low")};
  provider.models = {gpt};
  h.store->providers = {provider};
  h.start();
  // Store calls are counted from here; after the refusals, calls_since must be empty, showing
  // every refusal happened in validation without touching the store.
  const std::size_t before = h.faults->call_count();

  // Builds a managed-agent record for provider checks; reasoning is set only when given.
  auto managed = [](std::string provider_id, std::string model, std::optional<std::string> reasoning) {
    core::AgentRecord a = fake_agent("new", "Cy");
    core::ManagedAgent m;
    m.provider_id = core::ProviderId(provider_id);
    m.model = std::move(model);
    if (reasoning) m.reasoning = core::ReasoningEffort::create(*reasoning);
    a.config.value = m;
    return a;
  };
  struct Case {
    core::AgentRecord record;
    std::string error;
  };
  // Order matters: a blank name is reported even for a taken id, then the id clash, then a name
  // clash after trimming and ASCII folding, then provider, blank model, the model id matched
  // exactly without trimming, and the reasoning effort. Provider names are quoted with escapes in
  // messages.
  const std::vector<Case> cases = {
      {fake_agent("new", " \t "), "invalid input: agent name must not be empty"},
      {fake_agent("a1", "  "), "invalid input: agent name must not be empty"},
      {fake_agent("a1", "Other"), "invalid input: agent id a1 already exists"},
      {fake_agent("new", "  ada "), "invalid input: an agent named \"ada\" already exists; agent names must be unique"},
      {managed("nope", "gpt", std::nullopt),
       "invalid input: unknown provider nope — choose a provider in Settings → Providers"},
      {managed("prov", "  ", std::nullopt), "invalid input: choose a model for this agent"},
      {managed("prov", " gpt", std::nullopt),
       "invalid input: provider \"Main \\\"codex\\\"\" no longer offers model \" gpt\""},
      {managed("prov", "gpt", "high"), "invalid input: model \"gpt\" does not support thinking \"high\""},
  };
  for (const Case& c : cases) {
    h.send(core::client_command::CreateAgent{c.record});
    EXPECT_EQ(h.next_core(), "error:" + c.error) << c.record.name;
  }
  h.fence();
  EXPECT_TRUE(h.faults->calls_since(before).empty());
}

TEST_F(ClientCommands, CreateAgentSavesTheNameAsGiven) {
  h.start();
  // The name is stored untrimmed although the clash check trims; only ASCII letters fold, so "äDÄ"
  // does not clash with " Ädä ".
  h.send(core::client_command::CreateAgent{fake_agent("a3", " Ädä ")});
  EXPECT_EQ(h.next_core(), "agent_created: Ädä ");
  h.send(core::client_command::CreateAgent{fake_agent("a4", "äDÄ")});  // only ASCII letters fold
  EXPECT_EQ(h.next_core(), "agent_created:äDÄ");
  h.store->with([](FakeStore& s) { EXPECT_EQ(s.agents.at(2).name, " Ädä "); });
}

TEST_F(ClientCommands, CreateAgentUndoesItsOwnWorkspaceWhenTheStoreRefuses) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("coord-agent-" + core::ThreadId().str());
  ASSERT_TRUE(h.try_start(root / "agents").has_value());
  EXPECT_EQ(h.next_core(), "snapshot");
  core::AgentRecord codex = fake_agent("a3", "Cy");
  codex.config.value = core::AgentConfig::Codex{};

  // A Codex agent gets a workspace under the root as agents/<id>; when save_agent fails it must be
  // removed, and after healing the same id is created with its cwd pointing there.
  h.faults->fail("save_agent");
  h.send(core::client_command::CreateAgent{codex});
  EXPECT_EQ(h.next_core(), "error:storage error: save_agent failed");
  EXPECT_FALSE(std::filesystem::exists(root / "agents" / "a3"));

  h.faults->heal("save_agent");
  h.send(core::client_command::CreateAgent{codex});
  auto event = h.next_core_event();
  ASSERT_TRUE(event.has_value());
  const core::AgentRecord& created = std::get<core::core_event::AgentCreated>(*event).agent;
  EXPECT_EQ(created.config.cwd(), root / "agents" / "a3");
  EXPECT_TRUE(std::filesystem::is_directory(root / "agents" / "a3"));
  h.stop();
  std::filesystem::remove_all(root);
}

TEST_F(ClientCommands, ThreadAndTeamCreation) {
  h.start();
  struct Case {
    core::CoreCommand command;
    std::string event;
  };
  // Blank titles fall back to "Thread" and "Team", titles are trimmed, and repeated team members
  // are dropped keeping first positions: a1, a2, a1 stores a1@0 and a2@1. Three of the six
  // commands succeed, which the size check below confirms.
  const std::vector<Case> cases = {
      {core::client_command::CreateDirectThread{core::AgentId("a1"), "  "}, "thread_created:Thread"},
      {core::client_command::CreateDirectThread{core::AgentId("a1"), "  plans  "}, "thread_created:plans"},
      {core::client_command::CreateDirectThread{core::AgentId("zz"), "x"},
       "error:invalid input: unknown agent zz for thread"},
      {core::client_command::CreateTeam{"", {core::AgentId("a1"), core::AgentId("a2"), core::AgentId("a1")}},
       "thread_created:Team"},
      {core::client_command::CreateTeam{"t", {core::AgentId("a1"), core::AgentId("x")}},
       "error:invalid input: unknown team member x"},
      {core::client_command::CreateTeam{"t", {}}, "error:invalid input: a team needs at least one member"},
  };
  for (const Case& c : cases) {
    h.send(c.command);
    EXPECT_EQ(h.next_core(), c.event);
  }
  h.store->with([](FakeStore& s) {
    ASSERT_EQ(s.threads.size(), 3u);
    EXPECT_EQ(s.threads[0].direct_agent, core::AgentId("a1"));
    EXPECT_EQ(s.threads[2].members,
              (std::vector<core::TeamMemberRecord>{{core::AgentId("a1"), 0}, {core::AgentId("a2"), 1}}));
  });

  // A failed save publishes an error with no thread id, and a refreshed snapshot still holds three
  // threads, so the failed thread appears nowhere.
  h.faults->fail("save_thread");
  h.send(core::client_command::CreateDirectThread{core::AgentId("a1"), "x"});
  auto event = h.next_core_event();
  ASSERT_TRUE(event.has_value());
  const auto& error = std::get<core::core_event::Error>(*event);
  EXPECT_FALSE(error.thread_id.has_value());
  EXPECT_EQ(error.message, "storage error: save_thread failed");
  h.send(core::client_command::Refresh{});
  auto snapshot = h.next_core_event();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(std::get<core::core_event::Snapshot>(*snapshot).snapshot.threads.size(), 3u);
}

}  // namespace
}  // namespace jov::coordinator::testing
