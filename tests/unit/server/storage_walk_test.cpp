// The storage walk: what is counted, links not followed, the entry cap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "server/files/storage_walk.h"
#include "temp_dir.h"

namespace jov::server::files {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void make_files(const fs::path& dir, int count, std::size_t size) {
  fs::create_directories(dir);
  const std::string bytes(size, 'x');
  for (int i = 0; i < count; ++i) {
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << bytes;
  }
}

TEST(StorageWalkTest, SumsRegularFilesAtAnyDepth) {
  TempDir root;
  make_files(root.path() / "a", 3, 10);
  make_files(root.path() / "a/b/c", 2, 7);
  root.write("top", std::string(5, 'y'));
  ASSERT_EQ(::mkfifo((root.path() / "pipe").c_str(), 0600), 0);
  TreeSize size = measure_tree(root.path());
  EXPECT_EQ(size.bytes, 3 * 10 + 2 * 7 + 5u);
  EXPECT_TRUE(size.complete);
}

TEST(StorageWalkTest, MissingTreeIsEmptyAndComplete) {
  TempDir root;
  TreeSize size = measure_tree(root.path() / "never-created");
  EXPECT_EQ(size.bytes, 0u);
  EXPECT_TRUE(size.complete);
}

TEST(StorageWalkTest, LinksAreNeitherFollowedNorCounted) {
  TempDir root;
  TempDir outside;
  make_files(outside.path() / "big", 4, 1000);
  outside.write("huge", std::string(5000, 'z'));
  root.write("own", "1234");
  fs::create_symlink(outside.path() / "huge", root.path() / "file-link");
  fs::create_symlink(outside.path() / "big", root.path() / "dir-link");
  fs::create_symlink(root.path(), root.path() / "loop");
  TreeSize size = measure_tree(root.path());
  EXPECT_EQ(size.bytes, 4u);
  EXPECT_TRUE(size.complete);
  // The tree itself given as a link is not entered either.
  fs::create_symlink(outside.path(), root.path() / "tree-link");
  EXPECT_FALSE(measure_tree(root.path() / "tree-link").complete);
}

TEST(StorageWalkTest, AnUnlistableDirectoryMakesTheFigureIncomplete) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists any directory";
  TempDir root;
  make_files(root.path() / "open", 2, 3);
  make_files(root.path() / "closed", 2, 100);
  ASSERT_EQ(::chmod((root.path() / "closed").c_str(), 0), 0);
  TreeSize size = measure_tree(root.path());
  ::chmod((root.path() / "closed").c_str(), 0700);
  EXPECT_EQ(size.bytes, 6u);
  EXPECT_FALSE(size.complete);
}

// Entries are files and directories alike: a tree of exactly the cap is
// measured whole, one more entry makes it incomplete and stops the walk.
// (The daemon's cap of 100 000 is measured by bench/storage_bench.)
TEST(StorageWalkTest, TheEntryCapCountsEveryEntry) {
  TempDir root;
  // 2 directories + 998 one-byte files = 1 000 entries.
  make_files(root.path() / "d1", 500, 1);
  make_files(root.path() / "d2", 498, 1);
  TreeSize at_cap = measure_tree(root.path(), 1000);
  EXPECT_EQ(at_cap.bytes, 998u);
  EXPECT_TRUE(at_cap.complete);

  root.write("one-more", "x");
  TreeSize over = measure_tree(root.path(), 1000);
  EXPECT_FALSE(over.complete);
  EXPECT_LE(over.bytes, 998u) << "at most the first 1 000 entries are measured";
  EXPECT_EQ(kEntryCap, 100'000u);
}

}  // namespace
}  // namespace jov::server::files
