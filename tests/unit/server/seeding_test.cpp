// The built-in provider records of a fresh workspace.
#include "server/daemon/seeding.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "temp_dir.h"

namespace jov::server::daemon {
namespace {

// Opens or creates the store at jov.sqlite in the temporary directory; the trigger test reopens
// that same path directly with sqlite3, so the two file names must match.
std::unique_ptr<store::SqliteStore> open_store(const testing::TempDir& dir) {
  auto opened = store::SqliteStore::open((dir.path() / "jov.sqlite").string());
  EXPECT_TRUE(opened) << opened.error().to_string();
  return std::move(*opened);
}

// Seeding an empty store gives two records in load order: Codex first and marked as the default,
// then Fake, which is not the default.
TEST(SeedingTest, AnEmptyStoreGetsCodexAsDefaultThenFake) {
  testing::TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(seed_if_empty(*store));
  auto records = store->load_providers().value();
  ASSERT_EQ(records.size(), 2u);
  const core::ProviderRecord& codex = records[0];
  EXPECT_EQ(codex.label, "Codex CLI");
  EXPECT_EQ(codex.kind, core::ProviderKind::codex);
  EXPECT_TRUE(codex.is_default);
  const auto& cfg = std::get<core::ProviderConfig::Codex>(codex.config.value);
  EXPECT_EQ(cfg.approval_policy, "on-request");
  EXPECT_EQ(cfg.sandbox, "workspace-write");
  EXPECT_FALSE(cfg.command);
  // The seeded Codex config leaves reasoning at a value-initialised ReasoningEffort and sets no
  // command.
  EXPECT_EQ(cfg.default_reasoning, core::ReasoningEffort());
  ASSERT_EQ(codex.models.size(), 2u);
  EXPECT_EQ(codex.models[0].id, "gpt-5.6-luna");

  const core::ProviderRecord& fake = records[1];
  EXPECT_EQ(fake.label, "Fake (development)");
  EXPECT_FALSE(fake.is_default);
  EXPECT_EQ(std::get<core::ProviderConfig::Fake>(fake.config.value).default_model, "deterministic");
  ASSERT_EQ(fake.models.size(), 2u);
  EXPECT_EQ(fake.models[1].id, "echo");
  // Both seeded records mark their models as coming from the seed and carry a zero refresh time.
  for (const auto& r : records) {
    EXPECT_EQ(r.models_source, core::ModelsSource::seed);
    EXPECT_EQ(r.models_refreshed_at_ms, 0u);
  }
}

// Deleting Fake leaves one record, which is enough to stop seeding; deleting the last record
// empties the store, so the next seed writes two fresh records with new ids.
TEST(SeedingTest, AnyStoredRecordStopsTheSeedAndAnEmptiedStoreIsSeededAnew) {
  testing::TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(seed_if_empty(*store));
  auto first = store->load_providers().value();
  ASSERT_TRUE(store->delete_provider(first[1].id));
  ASSERT_TRUE(seed_if_empty(*store));
  EXPECT_EQ(store->load_providers()->size(), 1u) << "one record left is enough";

  ASSERT_TRUE(store->delete_provider(first[0].id));
  ASSERT_TRUE(seed_if_empty(*store));
  auto again = store->load_providers().value();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0].id, first[0].id) << "new ids";
}

// A start cut short between the two records (here a write refused after
// the first) leaves neither, so the next start seeds both.
TEST(SeedingTest, AFailureAfterTheFirstRecordLeavesNoneAndTheNextStartSeedsBoth) {
  testing::TempDir dir;
  auto store = open_store(dir);
  const std::string path = (dir.path() / "jov.sqlite").string();
  // Runs SQL through a separate sqlite3 connection to the same file, outside the store, so a
  // trigger can be added or dropped underneath it.
  auto on_the_side = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  };
  // The trigger aborts only the Fake insert, so the Codex insert has already run when the failure
  // comes; finding zero records afterwards shows that both inserts are undone together.
  on_the_side(
      "CREATE TRIGGER refuse_second BEFORE INSERT ON providers WHEN NEW.label = 'Fake (development)' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  auto failed = seed_if_empty(*store);
  ASSERT_FALSE(failed);
  // The trigger's RAISE message must reach the returned error text.
  EXPECT_NE(failed.error().message().find("injected failure"), std::string::npos) << failed.error().message();
  EXPECT_EQ(store->load_providers().value().size(), 0u) << "the first record went with the second";

  // With the trigger gone, the same empty store seeds normally and keeps the Codex-then-Fake
  // order.
  on_the_side("DROP TRIGGER refuse_second");
  ASSERT_TRUE(seed_if_empty(*store));
  auto records = store->load_providers().value();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].label, "Codex CLI");
  EXPECT_EQ(records[1].label, "Fake (development)");
}

}  // namespace
}  // namespace jov::server::daemon
