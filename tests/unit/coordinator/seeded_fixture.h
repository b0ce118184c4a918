// The set-up of the coordinator's tests that start from a few stored
// records: a harness over a SQLite store in a scratch directory (as the
// daemon runs), seeded before the coordinator starts. A test fixture derives
// from `SeededTest` and lists its records in `SetUp`; a test then starts the
// coordinator (`h.start()`) when it has added what it needs.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {

// Records written to the store before the coordinator starts: agents,
// folders, threads (which may name a folder), then messages.
struct Seed {
  std::vector<core::AgentRecord> agents = {};
  std::vector<core::FolderRecord> folders = {};
  std::vector<core::ThreadRecord> threads = {};
  std::vector<core::MessageRecord> messages = {};
};

class SeededTest : public ::testing::Test {
 protected:
  // Writes the records; a failed write fails the test.
  void seed(const Seed& records) {
    for (const core::AgentRecord& a : records.agents) seeded(h.db().save_agent(a));
    for (const core::FolderRecord& f : records.folders) seeded(h.db().save_folder(f));
    for (const core::ThreadRecord& t : records.threads) seeded(h.db().save_thread(t));
    for (const core::MessageRecord& m : records.messages) seeded(h.db().append_message(m));
  }

  CoordinatorHarness h{Backing::sqlite};
};

}  // namespace jov::coordinator::testing
