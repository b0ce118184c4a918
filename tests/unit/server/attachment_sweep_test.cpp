// The start-up removal of the upload files that crashed uploads left behind:
// part files, and whole files whose record was never saved.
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
  std::erase_if(out, [](const std::string& p) { return p.starts_with("jov.sqlite"); });
  return out;
}

// A file in an attachment directory: its path below the data directory, the
// stored path of the record saved for its id (empty: none), and whether the
// sweep keeps it.
struct Case {
  const char* path;
  const char* record;
  bool kept;
};

constexpr const char* kAgentDir = "agents/a1/.jov/attachments/t1/";
constexpr const char* kTeamDir = "teams/t1/attachments/";

const Case kCases[] = {
    // Cut short before the rename: the part file, with or without a record.
    {"agents/a1/.jov/attachments/t1/x1__report.part", "", false},
    {"teams/t1/attachments/x4__plan.part", "", false},
    {"agents/a1/.jov/attachments/t1/x8__scan.part", ".jov/attachments/t1/x8__scan.pdf", false},
    // A client uploaded "notes.part": its final name is a part name.
    {"agents/a1/.jov/attachments/t1/x2__notes.part", ".jov/attachments/t1/x2__notes.part", true},
    // Cut short between the rename and the record: a whole file, no record.
    {"agents/a1/.jov/attachments/t1/x3__final.txt", "", false},
    {"teams/t1/attachments/x9__draft.md", "", false},
    {"teams/t1/attachments/x10__no_extension", "", false},
    // A whole upload with its record.
    {"agents/a1/.jov/attachments/t1/x7__kept.txt", ".jov/attachments/t1/x7__kept.txt", true},
    {"teams/t1/attachments/x11__agenda.md", "attachments/x11__agenda.md", true},
    {"teams/t1/attachments/x12__no_extension", "attachments/x12__no_extension", true},
    // A file under an id whose record names another file.
    {"teams/t1/attachments/x11__copy.md", "", false},
    // Not an upload's name.
    {"teams/t1/attachments/notes.part", "", true},
    {"teams/t1/attachments/__lead.txt", "", true},
    {"agents/a1/.jov/attachments/t1/plain.txt", "", true},
};

TEST(AttachmentSweepTest, UploadFilesWithoutTheirRecordGoAndRecordedOnesStay) {
  TempDir data;
  TempDir outside;
  auto store = store::SqliteStore::open((data.path() / "jov.sqlite").string()).value();
  core::ThreadRecord thread;
  thread.id = core::ThreadId("t1");
  thread.kind = core::ThreadKind::team;
  ASSERT_TRUE(store->save_thread(thread));

  fs::create_directories(data.path() / kAgentDir);
  fs::create_directories(data.path() / kTeamDir);
  data.write("agents/a1/.jov/version", "1");
  std::vector<std::string> want = {
      "agents",         "agents/a1",   "agents/a1/.jov",       "agents/a1/.jov/attachments", "agents/a1/.jov/attachments/t1",
      "agents/a1/.jov/attachments/t9", "agents/a1/.jov/version", "teams", "teams/t1",           "teams/t1/attachments",
      "teams/t1/attachments/x6__link.part",
  };
  std::size_t stray = 0;
  for (const Case& c : kCases) {
    data.write(c.path, "bytes");
    if (*c.record != '\0') {
      const std::string name = fs::path(c.record).filename().string();
      core::AttachmentRecord record;
      record.id = core::AttachmentId(name.substr(0, name.find("__")));
      record.thread_id = thread.id;
      record.storage_path = c.record;
      ASSERT_TRUE(store->save_attachment(record)) << c.path;
    }
    if (c.kept) {
      want.emplace_back(c.path);
    } else {
      ++stray;
    }
  }
  std::sort(want.begin(), want.end());
  // Links are never followed nor removed: one in place of a thread
  // directory, one in place of an upload's file.
  outside.write("x5__planted.part", "outside");
  outside.write("x13__planted.txt", "outside");
  fs::create_symlink(outside.path(), data.path() / "agents/a1/.jov/attachments/t9");
  fs::create_symlink(outside.path() / "x5__planted.part", data.path() / "teams/t1/attachments/x6__link.part");

  EXPECT_EQ(remove_stray_files(data.path(), *store), stray);
  EXPECT_EQ(tree(data.path()), want);
  EXPECT_EQ(tree(outside.path()), (std::vector<std::string>{"x13__planted.txt", "x5__planted.part"}));
  // A second sweep finds nothing more.
  EXPECT_EQ(remove_stray_files(data.path(), *store), 0u);
  // A missing data layout is no error.
  TempDir empty;
  EXPECT_EQ(remove_stray_files(empty.path(), *store), 0u);
}

}  // namespace
}  // namespace jov::server::attachments
