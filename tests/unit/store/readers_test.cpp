// The store's readers: reads that neither wait behind the writer nor see
// what it has not committed, and the fallback to the writer without them.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "store/sqlite_store.h"
#include "store_testing.h"

namespace jov::store {
namespace {

using namespace std::chrono_literals;
using testing::ScratchDir;

// Writes one agent with a fixed name and config; a failed statement becomes a core error through
// sqlite::storage.
std::expected<void, core::CoreError> insert_agent(sqlite::Connection& conn, const std::string& id) {
  auto done = conn.execute("INSERT INTO agents (id, name, kind, config_json) VALUES ('" + id +
                           "', 'A', '\"fake\"', '{\"kind\":\"fake\",\"profile\":\"x\"}')");
  if (!done) return std::unexpected(sqlite::storage(done.error()));
  return {};
}

// Counts agents in a full snapshot; a failed load is recorded as a test failure and counts as 0.
std::size_t agents(SqliteStore& store) {
  auto snap = store.load_snapshot();
  EXPECT_TRUE(snap) << snap.error().to_string();
  return snap ? snap->agents.size() : 0;
}

TEST(SqliteStoreReaders, ReadsGoOnWhileTheWriterIsBusyAndSeeOnlyWhatIsCommitted) {
  ScratchDir dir;
  auto opened = SqliteStore::open(dir.file("jov.sqlite"));
  ASSERT_TRUE(opened);
  SqliteStore& store = **opened;
  // A file-backed store opens its full set of readers.
  EXPECT_EQ(store.readers(), SqliteStore::kReaders);
  ASSERT_TRUE(store.with_conn([](sqlite::Connection& conn) { return insert_agent(conn, "a"); }));

  // A write that holds the writer, its transaction open, until released.
  std::promise<void> entered, release;
  // On its own thread: entered is signalled once b is inserted but not committed, and the
  // transaction stays open until release is set.
  auto writing = std::async(std::launch::async, [&] {
    return store.with_conn([&](sqlite::Connection& conn) -> std::expected<void, core::CoreError> {
      return sqlite::in_transaction(conn, [&]() -> std::expected<void, core::CoreError> {
        auto added = insert_agent(conn, "b");
        entered.set_value();
        release.get_future().wait();
        return added;
      });
    });
  });
  // Reads start only once the writer holds its open transaction.
  entered.get_future().wait();

  // Several reads at once, more than there are readers, all while the
  // writer is held.
  std::vector<std::future<std::size_t>> reads;
  for (int i = 0; i < 8; ++i) reads.push_back(std::async(std::launch::async, [&] { return agents(store); }));
  for (auto& r : reads) {
    // A read stuck behind the writer would miss the ten-second bound.
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready) << "a read waited behind the writer";
    EXPECT_EQ(r.get(), 1u) << "the uncommitted agent is not seen";
  }

  // Release must come before joining, or the writer never returns.
  release.set_value();
  ASSERT_TRUE(writing.get());
  EXPECT_EQ(agents(store), 2u) << "a read after the commit sees it";
}

TEST(SqliteStoreReaders, WithoutReadersReadsUseTheWriter) {
  // An in-memory store opens no readers, so reads share the writer's connection and see its rows.
  auto opened = SqliteStore::open(":memory:");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)->readers(), 0u);
  ASSERT_TRUE((*opened)->with_conn([](sqlite::Connection& conn) { return insert_agent(conn, "a"); }));
  EXPECT_EQ(agents(**opened), 1u);
}

TEST(SqliteStoreReaders, APoisonedStoreRefusesReadsToo) {
  ScratchDir dir;
  auto opened = SqliteStore::open(dir.file("jov.sqlite"));
  ASSERT_TRUE(opened);
  // An exception thrown in the callback comes back as an error rather than being rethrown, and
  // poisons the store.
  auto aborted = (*opened)->with_conn([](sqlite::Connection&) -> std::expected<void, core::CoreError> {
    throw std::runtime_error("broken invariant");
  });
  ASSERT_FALSE(aborted);
  // The read is refused with the poisoned error, not served by a reader.
  auto snap = (*opened)->load_snapshot();
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().to_string(), "storage error: sqlite connection mutex poisoned");
}

}  // namespace
}  // namespace jov::store
