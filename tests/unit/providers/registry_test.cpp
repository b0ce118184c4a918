// The provider registry: resolving agents and handing them to their kind.
#include "providers/registry.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "test_util.h"

namespace jov::providers {
namespace {

namespace asio = boost::asio;

// A ProviderCatalog over a plain map, so each test decides which provider records exist; an id not
// in the map yields nullopt, which the registry reports as a provider that is not configured.
class MapCatalog final : public ProviderCatalog {
 public:
  // Keyed by provider id; the fixture constructor fills it before any test runs.
  std::map<std::string, core::ProviderRecord> records;
  std::optional<core::ProviderRecord> provider(std::string_view id) const override {
    // The key type is std::string, so the string_view id is converted for the lookup.
    auto it = records.find(std::string(id));
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
};

// Records the agents it was asked to start; refuses with its name.
class RecordingFactory final : public core::ProviderFactory {
 public:
  explicit RecordingFactory(std::string name) : name_(std::move(name)) {}
  std::vector<core::AgentRecord> spawned;
  // Keeps a copy of each agent it is asked to start and then fails with a process error carrying
  // its name, so a spawn test can tell from the error text alone which factory the registry chose.
  // The event sender is taken by value and unnamed, so it lives only as long as this call.
  asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent>) override {
    spawned.push_back(agent);
    co_return std::unexpected(core::ProviderError::process(name_));
  }

 private:
  std::string name_;
};

// The id serves as both arguments of create. An empty level list leaves supported_reasoning empty,
// and the registry then accepts any level.
core::ModelOption model(const char* id, std::vector<const char*> levels) {
  core::ModelOption m = core::ModelOption::create(id, id);
  for (const char* l : levels) m.supported_reasoning.push_back(core::ReasoningEffort::create(l));
  return m;
}

// Always agent a1, named Agent, pinned, with kind codex whatever provider it names, so a test can
// see that for a managed agent the provider's kind wins; cwd is the relative "work".
core::AgentRecord managed(const char* provider, const char* model_id, std::optional<const char*> reasoning = {}) {
  core::ManagedAgent m;
  m.provider_id = core::ProviderId(provider);
  m.model = model_id;
  if (reasoning) m.reasoning = core::ReasoningEffort::create(*reasoning);
  m.cwd = "work";
  core::AgentRecord a;
  a.id = core::AgentId("a1");
  a.name = "Agent";
  a.pinned = true;
  a.kind = core::AgentKind::codex;
  a.config.value = m;
  return a;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Five providers: codex with models gpt (low, medium, high) and open (no list), then fake, echo,
  // acp and mixed.
  RegistryTest() {
    core::ProviderConfig::Codex codex;
    codex.approval_policy = "on-request";
    codex.command = "/opt/codex";
    auto c = core::ProviderRecord::create(core::ProviderKind::codex, "Codex CLI", {codex});
    c.id = core::ProviderId("codex");
    c.models = {model("gpt", {"low", "medium", "high"}), model("open", {})};
    catalog_->records["codex"] = c;

    core::ProviderConfig::Fake fake;
    auto f = core::ProviderRecord::create(core::ProviderKind::fake, "Fake", {fake});
    f.id = core::ProviderId("fake");
    // The map stores a copy, so the changes made to f below do not reach "fake".
    catalog_->records["fake"] = f;
    // echo differs from fake only in default_model; the tests expect fake to resolve to profile
    // "deterministic" and echo to profile "echo".
    fake.default_model = "echo";
    f.config = {fake};
    f.id = core::ProviderId("echo");
    catalog_->records["echo"] = f;

    core::ProviderConfig::Acp acp;
    acp.command = "agent";
    acp.args = {"--model", "m"};
    // A value that must never appear in an error detail; mixed inherits it.
    acp.env = {{"TOKEN", "secret-value"}};
    auto a = core::ProviderRecord::create(core::ProviderKind::acp, "ACP", {acp});
    a.id = core::ProviderId("acp");
    catalog_->records["acp"] = a;
    // Copied from acp with only the kind changed, so resolving it fails with a kind/configuration
    // mismatch that quotes the label Mixed.
    a.kind = core::ProviderKind::fake;  // stores an ACP configuration
    a.id = core::ProviderId("mixed");
    a.label = "Mixed";
    catalog_->records["mixed"] = a;
  }

  // These share ownership with registry_, so the tests can read what each factory recorded.
  // registry_ is declared after them, so it is built after them.
  std::shared_ptr<MapCatalog> catalog_ = std::make_shared<MapCatalog>();
  std::shared_ptr<RecordingFactory> codex_ = std::make_shared<RecordingFactory>("codex");
  std::shared_ptr<RecordingFactory> acp_ = std::make_shared<RecordingFactory>("acp");
  std::shared_ptr<RecordingFactory> fake_ = std::make_shared<RecordingFactory>("fake");
  // The factories are passed in the order codex, acp, fake.
  Registry registry_{catalog_, codex_, acp_, fake_};
  rt::Runtime rt_{1};
};

TEST_F(RegistryTest, RefusesWhatTheProviderDoesNotOffer) {
  struct Case {
    core::AgentRecord agent;
    std::string text;
  };
  // Each case fails as unavailable: a provider id not in the catalog, a level not in gpt's list, a
  // level that differs only in case (HIGH), and a kind that does not match the stored
  // configuration.
  const Case cases[] = {
      {managed("gone", "gpt"), "agent a1 names provider gone, which is not configured"},
      {managed("codex", "gpt", "xhigh"), "model gpt does not support thinking xhigh (provider Codex CLI)"},
      {managed("codex", "gpt", "HIGH"), "model gpt does not support thinking HIGH (provider Codex CLI)"},
      {managed("mixed", "m"), "provider Mixed is Fake but stores Acp"},
  };
  for (const Case& c : cases) {
    auto r = registry_.resolve(c.agent);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), core::ProviderError::Kind::unavailable);
    EXPECT_TRUE(r.error().detail().starts_with(c.text)) << r.error().detail();
  }
  // The mixed error quotes the ACP configuration, its environment included.
  auto mixed = registry_.resolve(managed("mixed", "m"));
  EXPECT_EQ(mixed.error().detail().find("secret-value"), std::string::npos) << "environment values are redacted";
}

TEST_F(RegistryTest, AcceptsAnyLevelOnModelsWithoutAList) {
  // open is listed with no levels and unlisted is not among codex's models at all; in both cases
  // xhigh passes through to the Codex configuration.
  for (const char* model_id : {"open", "unlisted"}) {
    auto r = registry_.resolve(managed("codex", model_id, "xhigh"));
    ASSERT_TRUE(r) << model_id;
    EXPECT_EQ(std::get<core::AgentConfig::Codex>(r->config.value).reasoning->text(), "xhigh");
  }
}

TEST_F(RegistryTest, BuildsTheEffectiveConfigurationFromTheProvider) {
  // The model comes from the agent, approval_policy and command come from the provider, sandbox
  // stays unset, and the relative cwd is made absolute against the current directory.
  auto codex = registry_.resolve(managed("codex", "gpt", "high"));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->kind, core::AgentKind::codex);
  const auto& c = std::get<core::AgentConfig::Codex>(codex->config.value);
  EXPECT_EQ(c.model, "gpt");
  EXPECT_EQ(c.approval_policy, "on-request");
  EXPECT_FALSE(c.sandbox);
  EXPECT_EQ(c.command, "/opt/codex");
  EXPECT_EQ(c.cwd, std::filesystem::current_path() / "work");

  // An approval policy set on the agent overrides the provider's "on-request".
  core::AgentRecord own_policy = managed("codex", "gpt");
  std::get<core::ManagedAgent>(own_policy.config.value).approval_policy = "never";
  EXPECT_EQ(std::get<core::AgentConfig::Codex>(registry_.resolve(own_policy)->config.value).approval_policy, "never");

  // managed() sets kind codex, yet the result is acp; the model "ignored" does not block
  // resolution, and the args come from the provider.
  auto acp = registry_.resolve(managed("acp", "ignored", "low"));
  ASSERT_TRUE(acp);
  EXPECT_EQ(acp->kind, core::AgentKind::acp) << "for a managed agent only the provider's kind counts";
  EXPECT_EQ(std::get<core::AgentConfig::Acp>(acp->config.value).args, (std::vector<std::string>{"--model", "m"}));

  EXPECT_EQ(std::get<core::AgentConfig::Fake>(registry_.resolve(managed("fake", "x"))->config.value).profile,
            "deterministic");
  EXPECT_EQ(std::get<core::AgentConfig::Fake>(registry_.resolve(managed("echo", "x"))->config.value).profile, "echo");
}

TEST_F(RegistryTest, OwnConfigurationsKeepTheirKindAndGetAnAbsoluteDirectory) {
  // An agent with its own configuration rather than a ManagedAgent: kind acp with a Codex
  // configuration is kept as given and is not refused as a mismatch.
  core::AgentRecord a;
  a.id = core::AgentId("a2");
  a.kind = core::AgentKind::acp;
  // The second field is the working directory, as the cwd check below shows.
  a.config.value =
      core::AgentConfig::Codex{std::nullopt, "rel/dir", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto r = registry_.resolve(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, core::AgentKind::acp);
  EXPECT_EQ(r->config.cwd(), std::filesystem::current_path() / "rel/dir");
  // An empty directory stays empty instead of becoming the current directory.
  std::get<core::AgentConfig::Codex>(a.config.value).cwd.clear();
  EXPECT_TRUE(registry_.resolve(a)->config.cwd().empty());
}

TEST_F(RegistryTest, SpawnHandsTheAppliedRecordToTheFactoryOfItsKind) {
  // Resolves and spawns on rt_, then reads the channel once; nullopt from recv means every sender
  // is gone. The result is "ok" or the error text, followed by closed or open.
  auto run = [&](core::AgentRecord agent) {
    return test::run_on(rt_, [](Registry& reg, core::AgentRecord agent) -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      auto [tx, rx] = rt::channel<core::ProviderEvent>(ex, 4);
      auto r = co_await reg.spawn(agent, std::move(tx));
      // If any sender copy stayed alive, this recv would wait until run_on's guard fired, and
      // value() below would throw.
      const bool closed = !(co_await rx.recv()).has_value();
      co_return (r ? std::string("ok") : r.error().to_string()) + (closed ? " closed" : " open");
    }(registry_, std::move(agent)));
  };
  // codex and acp reach their factories, which refuse with their own names; gone fails in resolve
  // before any factory is asked.
  EXPECT_EQ(run(managed("codex", "gpt")).value(), "provider process failed: codex closed");
  EXPECT_EQ(run(managed("acp", "m")).value(), "provider process failed: acp closed");
  EXPECT_EQ(run(managed("gone", "m")).value(),
            "provider unavailable: agent a1 names provider gone, which is not configured closed");
  // There is only one codex spawn, because the gone agent never reached a factory.
  ASSERT_EQ(codex_->spawned.size(), 1u);
  // The factory receives the resolved record: name and pinned are kept, and the ManagedAgent is
  // replaced by a Codex configuration.
  const core::AgentRecord& applied = codex_->spawned[0];
  EXPECT_EQ(applied.name, "Agent");
  EXPECT_TRUE(applied.pinned);
  EXPECT_TRUE(std::holds_alternative<core::AgentConfig::Codex>(applied.config.value));
  // The acp factory sees kind acp although managed() set codex.
  EXPECT_EQ(acp_->spawned.at(0).kind, core::AgentKind::acp);
  // No agent here names a provider of the fake kind.
  EXPECT_TRUE(fake_->spawned.empty());
}

}  // namespace
}  // namespace jov::providers
