// Provider commands on a running coordinator.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coordinator_harness.h"
#include "core/clock.h"

namespace jov::coordinator {
namespace {

using testing::Backing;
using testing::CoordinatorHarness;
using testing::fake_agent;
using testing::person;
using testing::Published;
using testing::seeded;

// Builds a provider record of the fake kind with an empty Fake config. The timestamps are left at
// their defaults for the coordinator to stamp, and is_default is false unless asked.
core::ProviderRecord provider(std::string_view id, std::string_view label, bool is_default = false) {
  core::ProviderRecord p;
  p.id = core::ProviderId(id);
  p.kind = core::ProviderKind::fake;
  p.label = std::string(label);
  p.config.value = core::ProviderConfig::Fake{};
  p.is_default = is_default;
  return p;
}

// A fake agent whose managed config points at provider_id, so that a delete of that provider finds
// it as a user. The model "m1" and the workspace "/tmp" are fixed.
core::AgentRecord managed_agent(std::string_view id, std::string_view name, std::string_view provider_id) {
  core::AgentRecord a = testing::fake_agent(id, name);
  a.config.value =
      core::ManagedAgent{core::ProviderId(provider_id), "m1", std::nullopt, "/tmp", std::nullopt, std::nullopt};
  return a;
}

// "label:default" of each provider event, in order.
std::vector<std::string> updates(const Published& p) {
  std::vector<std::string> out;
  for (const auto& u : p.all_cross<core::cross_bot_event::ProviderUpdated>()) {
    out.push_back(fmt::format("{}:{}", u.provider.label, u.provider.is_default ? "default" : "-"));
  }
  return out;
}

// Ids of the stored providers marked default, in store order. Every check expects exactly one id,
// so an empty result or two ids would show that the one-default rule was broken.
std::vector<std::string> stored_defaults(CoordinatorHarness& h) {
  std::vector<std::string> out;
  for (const core::ProviderRecord& p : h.stored().providers) {
    if (p.is_default) out.push_back(p.id.str());
  }
  return out;
}

// Wraps a record in an UpsertProvider command asked for by person().
core::cross_bot::UpsertProvider upsert(core::ProviderRecord p) {
  return core::cross_bot::UpsertProvider{std::move(p), person()};
}

// The label "  Alpha  " is stored trimmed as "Alpha". The first provider becomes default without
// being asked, and its created and updated stamps are equal and nonzero. Asking for Beta as
// default publishes the demoted Alpha before Beta.
TEST(ProviderCommands, FirstProviderBecomesDefaultAndANewDefaultDemotesTheOldOneFirst) {
  CoordinatorHarness h{Backing::sqlite};
  h.start();
  Published p = h.step(upsert(provider("pa", "  Alpha  ")));
  EXPECT_TRUE(p.core.empty());
  EXPECT_EQ(updates(p), std::vector<std::string>{"Alpha:default"});
  const core::ProviderRecord first = p.all_cross<core::cross_bot_event::ProviderUpdated>().at(0).provider;
  EXPECT_NE(first.created_at_ms, 0u);
  EXPECT_EQ(first.created_at_ms, first.updated_at_ms);

  p = h.step(upsert(provider("pb", "Beta")));  // not asked, others exist: stays unmarked
  EXPECT_EQ(updates(p), std::vector<std::string>{"Beta:-"});

  p = h.step(upsert(provider("pb", "Beta", true)));
  EXPECT_EQ(updates(p), (std::vector<std::string>{"Alpha:-", "Beta:default"}));
  EXPECT_EQ(stored_defaults(h), std::vector<std::string>{"pb"});

  p = h.step(upsert(provider("pb", "Beta", true)));  // the default again: nobody demoted
  EXPECT_EQ(updates(p), std::vector<std::string>{"Beta:default"});
  EXPECT_EQ(stored_defaults(h), std::vector<std::string>{"pb"});
}

// A client that sent a change waits for a newer stamp than the one it read;
// the stamp must move even when the clock has not passed the stored one.
TEST(ProviderCommands, EveryChangeStampsTheRecordLaterThanTheStoredOne) {
  CoordinatorHarness h{Backing::sqlite};
  core::ProviderRecord ahead = provider("pa", "Alpha", true);
  ahead.created_at_ms = 1;
  ahead.updated_at_ms = core::now_ms() + 3'600'000;  // a clock set back since, say
  seeded(h.db().save_provider(ahead));
  h.start();
  // The stored stamp is an hour ahead of the clock, yet each upsert stamps one above it. The first
  // pass gives updated_at_ms + 1 and the second + 2, while created_at_ms stays at 1.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    Published p = h.step(upsert(ahead));
    const auto updated = p.all_cross<core::cross_bot_event::ProviderUpdated>();
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].provider.updated_at_ms, ahead.updated_at_ms + n);
    EXPECT_EQ(updated[0].provider.created_at_ms, 1u);
  }
}

// With save_provider failing, the demotion of Alpha is refused. One error is published and no
// cross-bot event, and Alpha stays the stored default.
TEST(ProviderCommands, FailedDemotionChangesNeitherStoreNorLiveList) {
  CoordinatorHarness h{Backing::sqlite};
  seeded(h.db().save_provider(provider("pa", "Alpha", true)));
  h.start();
  // Only the listed store calls fail; heal_all runs right after the step, so the store reads that
  // follow are not failed.
  h.faults->fail_only({"save_provider"});
  Published p = h.step(upsert(provider("pb", "Beta", true)));
  h.faults->heal_all();
  EXPECT_EQ(p.errors(), std::vector<std::string>{"storage error: injected failure"});
  EXPECT_TRUE(p.cross.empty());
  EXPECT_EQ(stored_defaults(h), std::vector<std::string>{"pa"});

  // The live Alpha is still the default: the retry demotes it again, so the
  // store never ends with two defaults.
  p = h.step(upsert(provider("pb", "Beta", true)));
  EXPECT_EQ(updates(p), (std::vector<std::string>{"Alpha:-", "Beta:default"}));
  EXPECT_EQ(stored_defaults(h), std::vector<std::string>{"pb"});
}

// A label of only spaces and a tab is empty once trimmed. It is refused with an error tied to no
// thread, and nothing is stored.
TEST(ProviderCommands, BlankLabelIsRefused) {
  CoordinatorHarness h{Backing::sqlite};
  h.start();
  Published p = h.step(upsert(provider("pa", " \t ")));
  EXPECT_EQ(p.errors(), std::vector<std::string>{"invalid input: provider name must not be empty"});
  EXPECT_EQ(p.error_threads(), std::vector<std::optional<core::ThreadId>>{std::nullopt});
  EXPECT_TRUE(p.cross.empty());
  EXPECT_TRUE(h.stored().providers.empty());
}

// Agents using the provider are named in seeding order, joined by ", ", with plural or singular
// wording. Cy uses pz and is not named. Both providers stay stored.
TEST(ProviderCommands, DeleteRefusesWhileAgentsUseTheProvider) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> agents;  // name, provider
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"Ada", "pa"}, {"Bo", "pa"}, {"Cy", "pz"}},
       "conflict: provider is still used by Ada, Bo — move these agents to another provider first"},
      {{{"Ada", "pa"}}, "conflict: provider is still used by Ada — move this agent to another provider first"},
  };
  for (const Case& c : cases) {
    CoordinatorHarness h{Backing::sqlite};
    seeded(h.db().save_provider(provider("pa", "Alpha", true)));
    seeded(h.db().save_provider(provider("pz", "Zeta")));
    int n = 0;
    // Agent ids come out as a0, a1, a2 from the counter.
    for (const auto& [name, used] : c.agents) {
      seeded(h.db().save_agent(managed_agent(fmt::format("a{}", n++), name, used)));
    }
    h.start();
    Published p = h.step(core::cross_bot::DeleteProvider{core::ProviderId("pa"), person()});
    EXPECT_EQ(p.errors(), std::vector<std::string>{c.message});
    EXPECT_TRUE(p.cross.empty());
    EXPECT_EQ(h.stored().providers.size(), 2u);
  }
}

// A failed delete publishes only its error. The retry publishes provider_deleted with no core
// events and empties the store. An unknown id still publishes provider_deleted, and once the list
// is empty the next provider becomes default.
TEST(ProviderCommands, DeleteRemovesTheProviderAndAnUnknownIdStillPublishes) {
  CoordinatorHarness h{Backing::sqlite};
  seeded(h.db().save_provider(provider("pa", "Alpha", true)));
  seeded(h.db().save_agent(fake_agent("a", "Ada")));
  h.start();
  h.faults->fail_only({"delete_provider"});
  Published p = h.step(core::cross_bot::DeleteProvider{core::ProviderId("pa"), person()});
  h.faults->heal_all();
  EXPECT_EQ(p.errors(), std::vector<std::string>{"storage error: injected failure"});
  EXPECT_TRUE(p.cross.empty());

  p = h.step(core::cross_bot::DeleteProvider{core::ProviderId("pa"), person()});
  EXPECT_TRUE(p.core.empty());
  ASSERT_EQ(p.cross_types(), std::vector<std::string>{"provider_deleted"});
  EXPECT_EQ(p.all_cross<core::cross_bot_event::ProviderDeleted>().at(0).provider_id, core::ProviderId("pa"));
  EXPECT_TRUE(h.stored().providers.empty());

  p = h.step(core::cross_bot::DeleteProvider{core::ProviderId("never"), person()});
  EXPECT_EQ(p.cross_types(), std::vector<std::string>{"provider_deleted"});

  // With the list empty again, the next provider is the default.
  p = h.step(upsert(provider("pn", "New")));
  EXPECT_EQ(updates(p), std::vector<std::string>{"New:default"});
}

}  // namespace
}  // namespace jov::coordinator
