// The start-up removal of part files that crashed uploads left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "server/attachments/sweep.h"
#include "store/sqlite_store.h"
#include "temp_dir.h"

namespace jov::server::attachments {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(AttachmentSweepTest, OnlyPartFilesWithoutTheirRecordGo) {
  TempDir data;
  TempDir outside;
  auto store = store::SqliteStore::open((data.path() / "jov.sqlite").string()).value();
  core::ThreadRecord thread;
  thread.id = core::ThreadId("t1");
  thread.kind = core::ThreadKind::team;
  ASSERT_TRUE(store->save_thread(thread));
  // A client uploaded "notes.part": its final name is a part name.
  core::AttachmentRecord kept;
  kept.id = core::AttachmentId("x2");
  kept.thread_id = thread.id;
  kept.storage_path = ".jov/attachments/t1/x2__notes.part";
  ASSERT_TRUE(store->save_attachment(kept));

  fs::create_directories(data.path() / "agents/a1/.jov/attachments/t1");
  fs::create_directories(data.path() / "teams/t1/attachments");
  outside.write("x5__planted.part", "outside");
  for (const char* file : {
           "agents/a1/.jov/attachments/t1/x1__report.part",  // stray
           "agents/a1/.jov/attachments/t1/x2__notes.part",   // recorded
           "agents/a1/.jov/attachments/t1/x3__final.txt",    // a final file
           "teams/t1/attachments/x4__plan.part",             // stray
           "teams/t1/attachments/notes.part",                // not an upload's name
           "agents/a1/.jov/version",
       }) {
    data.write(file, "bytes");
  }
  // Links are never followed nor removed: one in place of a thread
  // directory, one in place of a part file.
  fs::create_symlink(outside.path(), data.path() / "agents/a1/.jov/attachments/t9");
  fs::create_symlink(outside.path() / "x5__planted.part", data.path() / "teams/t1/attachments/x6__link.part");

  EXPECT_EQ(remove_stray_part_files(data.path(), *store), 2u);
  const std::vector<std::string> want = {
      "agents",
      "agents/a1",
      "agents/a1/.jov",
      "agents/a1/.jov/attachments",
      "agents/a1/.jov/attachments/t1",
      "agents/a1/.jov/attachments/t1/x2__notes.part",
      "agents/a1/.jov/attachments/t1/x3__final.txt",
      "agents/a1/.jov/attachments/t9",
      "agents/a1/.jov/version",
      "jov.sqlite",
      "teams",
      "teams/t1",
      "teams/t1/attachments",
      "teams/t1/attachments/notes.part",
      "teams/t1/attachments/x6__link.part",
  };
  std::vector<std::string> got = tree(data.path());
  std::erase_if(got, [](const std::string& p) { return p.starts_with("jov.sqlite-"); });
  EXPECT_EQ(got, want);
  EXPECT_EQ(tree(outside.path()), std::vector<std::string>{"x5__planted.part"});
  // A missing data layout is no error.
  TempDir empty;
  EXPECT_EQ(remove_stray_part_files(empty.path(), *store), 0u);
}

}  // namespace
}  // namespace jov::server::attachments
