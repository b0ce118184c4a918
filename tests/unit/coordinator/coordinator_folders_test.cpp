// Folder commands on a running coordinator.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "seeded_fixture.h"

namespace jov::coordinator::testing {
namespace {

// "name@position" of each folder in the event, in its order.
std::vector<std::string> listed(const Published& p) {
  // The event must come exactly once in what the step published. Otherwise `ADD_FAILURE` records a
  // non-fatal failure, and the empty result makes the caller's comparison fail too.
  auto changed = p.all_cross<core::cross_bot_event::FoldersChanged>();
  if (changed.size() != 1) {
    ADD_FAILURE() << "expected one folders_changed, got " << changed.size();
    return {};
  }
  std::vector<std::string> out;
  for (const core::FolderRecord& f : changed[0].folders) out.push_back(fmt::format("{}@{}", f.name, f.position));
  return out;
}

// Reads the store's folders for one agent in stored order, in the same "name@position" form as
// `listed`.
std::vector<std::string> stored_of(CoordinatorHarness& h, std::string_view agent) {
  std::vector<std::string> out;
  for (const core::FolderRecord& f : h.stored().folders) {
    if (f.agent_id.str() == agent) out.push_back(fmt::format("{}@{}", f.name, f.position));
  }
  return out;
}

class Folders : public SeededTest {
 protected:
  void SetUp() override {
    // Each agent starts with one folder at position 0, so a new folder of Ada's takes position 1,
    // and names can be checked as clashing only within an agent.
    seed({.agents = {fake_agent("a", "Ada"), fake_agent("b", "Bo")},
          .folders = {folder("fa", "a", "Work", 0), folder("fb", "b", "Play", 0)}});
    h.start();
  }
  core::cross_bot::CreateFolder create(std::string name, std::optional<std::string> emoji = std::nullopt) {
    // Every folder made by this helper belongs to agent "a".
    return core::cross_bot::CreateFolder{core::AgentId("a"), std::move(name), std::move(emoji), person()};
  }
};

TEST_F(Folders, RefusalsPublishOneErrorWithoutThreadAndWriteNothing) {
  // Each case names a command, the thread the error is tied to (none here) and the error text.
  // Cases with a fourth entry also fail those store operations with "injected failure".
  const std::vector<RefusalCase> cases = {
      {"create for an unknown agent",
       [] {
         return core::cross_bot::CreateFolder{core::AgentId("zed"), "X", std::nullopt, person()};
       },
       std::nullopt, "invalid input: unknown agent zed"},
      {"blank name",
       [] {
         return core::cross_bot::CreateFolder{core::AgentId("a"), "  ", std::nullopt, person()};
       },
       std::nullopt, "folder name must not be empty"},
      {"name of 61 characters",
       [] {
         return core::cross_bot::CreateFolder{core::AgentId("a"), std::string(61, 'n'), std::nullopt, person()};
       },
       std::nullopt, "folder name must be at most 60 characters"},
      {"emoji of 17 characters",
       [] {
         return core::cross_bot::CreateFolder{core::AgentId("a"), "X", std::string(17, 'e'), person()};
       },
       std::nullopt, "folder emoji must be at most 16 characters"},
      {"name the agent already has in another case",
       [] {
         // After trimming, " WORK " differs from the seeded "Work" only in case, and that alone is
         // enough for a clash.
         return core::cross_bot::CreateFolder{core::AgentId("a"), " WORK ", std::nullopt, person()};
       },
       std::nullopt, "agent a already has a folder named \"WORK\""},
      {"create refused by the store",
       [] {
         return core::cross_bot::CreateFolder{core::AgentId("a"), "X", std::nullopt, person()};
       },
       std::nullopt,
       "storage error: injected failure",
       {"save_folder"}},
      {"update of an unknown folder",
       [] {
         return core::cross_bot::UpdateFolder{core::FolderId("nope"), "X", std::nullopt, person()};
       },
       std::nullopt, "no such folder nope"},
      {"update refused by the store",
       [] {
         return core::cross_bot::UpdateFolder{core::FolderId("fa"), "X", std::nullopt, person()};
       },
       std::nullopt,
       "storage error: injected failure",
       {"save_folder"}},
      {"delete of an unknown folder",
       [] {
         return core::cross_bot::DeleteFolder{core::FolderId("nope"), person()};
       },
       std::nullopt, "no such folder nope"},
      {"delete refused by the store",
       [] {
         return core::cross_bot::DeleteFolder{core::FolderId("fa"), person()};
       },
       std::nullopt,
       "storage error: injected failure",
       {"delete_folder"}},
      {"reorder for an unknown agent",
       [] {
         return core::cross_bot::ReorderFolders{core::AgentId("zed"), {}, person()};
       },
       std::nullopt, "invalid input: unknown agent zed"},
      {"reorder that leaves out a folder",
       [] {
         // An empty order leaves out Ada's one folder, fa, so the text lists it as missing.
         return core::cross_bot::ReorderFolders{core::AgentId("a"), {}, person()};
       },
       std::nullopt, "reorder must list exactly the folders of agent a (missing [\"fa\"], unexpected [])"},
      {"reorder refused by the store",
       [] {
         return core::cross_bot::ReorderFolders{core::AgentId("a"), {core::FolderId("fa")}, person()};
       },
       std::nullopt,
       "storage error: injected failure",
       {"save_folders"}},
  };
  // Kept before the refusals so the end can check that none of them changed a stored folder.
  const std::vector<core::FolderRecord> before = h.stored().folders;
  expect_refusals(h, cases);
  EXPECT_EQ(h.stored().folders, before);
}

TEST_F(Folders, CreateTakesTheCountAsPositionAndTrimsNameAndEmoji) {
  // Ada holds one folder, so the new one takes position 1. Name and emoji come back trimmed.
  Published p = h.step(create("  Home  ", "  🏠  "));
  EXPECT_TRUE(p.core.empty());
  EXPECT_EQ(listed(p), (std::vector<std::string>{"Work@0", "Home@1"}));
  auto changed = p.all_cross<core::cross_bot_event::FoldersChanged>().at(0);
  EXPECT_EQ(changed.agent_id, core::AgentId("a"));
  EXPECT_EQ(changed.folders.at(1).emoji, "🏠");
  EXPECT_EQ(stored_of(h, "a"), (std::vector<std::string>{"Work@0", "Home@1"}));

  // After the first goes, the next new one takes the count again: 1.
  h.step(core::cross_bot::DeleteFolder{core::FolderId("fa"), person()});
  // Once fa is gone, Ada holds one folder, so "Later" also takes position 1 and shares it with
  // Home. An emoji of only spaces is stored as no emoji.
  p = h.step(create("Later", "   "));
  std::vector<std::string> names = listed(p);
  std::ranges::sort(names);  // equal positions: the ids decide
  EXPECT_EQ(names, (std::vector<std::string>{"Home@1", "Later@1"}));
  const auto changed_again = p.all_cross<core::cross_bot_event::FoldersChanged>();
  for (const core::FolderRecord& f : changed_again.at(0).folders) {
    if (f.name == "Later") {
      EXPECT_EQ(f.emoji, std::nullopt);
    }
  }
}

TEST_F(Folders, UpdateRenamesToACaseVariantAndBlankEmojiClears) {
  // Renaming a folder to a case variant of its own name is not a clash with itself.
  Published p = h.step(core::cross_bot::UpdateFolder{core::FolderId("fa"), " WORK ", "⭐", person()});
  EXPECT_TRUE(p.core.empty());
  EXPECT_EQ(listed(p), std::vector<std::string>{"WORK@0"});
  // An absent emoji leaves the stored one as it was; a blank one, two steps on, clears it.
  p = h.step(core::cross_bot::UpdateFolder{core::FolderId("fa"), std::nullopt, std::nullopt, person()});
  EXPECT_EQ(p.all_cross<core::cross_bot_event::FoldersChanged>().at(0).folders.at(0).emoji, "⭐");
  p = h.step(core::cross_bot::UpdateFolder{core::FolderId("fa"), std::nullopt, " ", person()});
  EXPECT_EQ(p.all_cross<core::cross_bot_event::FoldersChanged>().at(0).folders.at(0).emoji, std::nullopt);
  // Bo's folder name does not clash with Ada's.
  p = h.step(core::cross_bot::UpdateFolder{core::FolderId("fa"), "Play", std::nullopt, person()});
  EXPECT_EQ(listed(p), std::vector<std::string>{"Play@0"});
  EXPECT_EQ(stored_of(h, "a"), std::vector<std::string>{"Play@0"});
}

TEST_F(Folders, ReorderSavesTheNewPositions) {
  h.step(create("Home"));
  h.step(create("Later"));
  // Inserting each id at the front turns the stored order Work, Home, Later into Later, Home,
  // Work, and the positions become 0, 1, 2.
  std::vector<core::FolderId> order;
  for (const core::FolderRecord& f : h.stored().folders) {
    if (f.agent_id == core::AgentId("a")) order.insert(order.begin(), f.id);
  }
  Published p = h.step(core::cross_bot::ReorderFolders{core::AgentId("a"), order, person()});
  EXPECT_TRUE(p.core.empty());
  EXPECT_EQ(listed(p), (std::vector<std::string>{"Later@0", "Home@1", "Work@2"}));
  EXPECT_EQ(stored_of(h, "a"), (std::vector<std::string>{"Later@0", "Home@1", "Work@2"}));
}

// Threads filed in a folder, seeded before the coordinator starts.
TEST(FolderDeletion, ClearsEachThreadInThreadOrderThenPublishesTheFolders) {
  // Runs over the SQLite backing and seeds it through `db()` before `start`, so the coordinator
  // first sees these threads when it loads.
  CoordinatorHarness h{Backing::sqlite};
  seeded(h.db().save_agent(fake_agent("a", "Ada")));
  seeded(h.db().save_folder(folder("fa", "a", "Work", 0)));
  seeded(h.db().save_folder(folder("fk", "a", "Keep", 1)));
  for (const char* id : {"d1", "d2", "d3", "d4"}) {
    core::ThreadRecord t = direct_thread(id, "a");
    t.folder_id = core::FolderId(std::string_view(id) == "d3" ? "fk" : "fa");
    seeded(h.db().save_thread(t));
  }
  h.start();
  Published p = h.step(core::cross_bot::DeleteFolder{core::FolderId("fa"), person()});
  EXPECT_TRUE(p.core.empty());
  // One thread_updated for each thread that was in fa, in thread order, and only then the folder
  // list.
  EXPECT_EQ(p.cross_types(),
            (std::vector<std::string>{"thread_updated", "thread_updated", "thread_updated", "folders_changed"}));
  std::vector<std::string> cleared;
  for (const auto& u : p.all_cross<core::cross_bot_event::ThreadUpdated>()) {
    EXPECT_EQ(u.thread.folder_id, std::nullopt);
    cleared.push_back(u.thread.id.str());
  }
  EXPECT_EQ(cleared, (std::vector<std::string>{"d1", "d2", "d4"}));
  // Keep stays at position 1: deleting a folder does not renumber the folders left.
  EXPECT_EQ(listed(p), std::vector<std::string>{"Keep@1"});
  for (const core::ThreadRecord& t : h.stored().threads) {
    EXPECT_EQ(t.folder_id,
              t.id == core::ThreadId("d3") ? std::optional<core::FolderId>(core::FolderId("fk")) : std::nullopt);
  }
}

}  // namespace
}  // namespace jov::coordinator::testing
