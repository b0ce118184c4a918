// The data directory's file operations: reading only regular files of
// bounded size, and writing beside the target and renaming into place, so
// that nothing found at either name (a FIFO, a link, a stale file) can hold
// or misdirect the daemon.
#include "server/files/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/unique_fd.h"
#include "temp_dir.h"

namespace jov::server::files {
namespace {

using server::testing::TempDir;

// lstat reports a link as a link rather than as what it points to, which the mode checks below
// depend on.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

TEST(ReadRegularFileTest, RefusesWhatIsNotAFileToReadAndSaysSo) {
  TempDir dir;
  const auto path = dir.path() / "f";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string text;  // of ReadRefused::text
    int err;
  };
  // Each refusal carries an errno and a text; the missing and directory cases give the bare system
  // text, the others name the path.
  const std::vector<Case> cases = {
      {"missing", [] {}, "No such file or directory", ENOENT},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, path.string() + " is not a regular file", EINVAL},
      {"link",
       [&] {
         dir.write("target", "x");
         std::filesystem::create_symlink(dir.path() / "target", path);
       },
       path.string() + " is a symbolic link", ELOOP},
      {"large", [&] { dir.write("f", std::string(17, 'x')); }, path.string() + " is larger than 16 bytes", EFBIG},
      {"directory", [&] { std::filesystem::create_directory(path); }, "Is a directory", EISDIR},
  };
  for (const Case& c : cases) {
    // Clearing the path first keeps each case from finding what the previous one planted.
    std::filesystem::remove_all(path);
    c.plant();
    auto read = read_regular_file(path, 16);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().err, c.err) << c.name;
    EXPECT_EQ(read.error().text(path), c.text) << c.name;
  }
  std::filesystem::remove_all(path);
  dir.write("f", std::string(16, 'y'));
  // A file of exactly the bound, 16 bytes, is read whole; the 17-byte case above is refused.
  EXPECT_EQ(read_regular_file(path, 16), std::string(16, 'y')) << "at the bound";
}

// Writing to a FIFO is refused both with no reader, where opening it for writing would block, and
// with a reader, where the bytes would go to it.
TEST(WriteFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  const auto path = dir.path() / "f";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // No reader: the open would wait for one.
  EXPECT_EQ(write_file(path, "x", false).error(), "not a regular file");
  // A reader: the writes would go to it.
  base::UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  EXPECT_EQ(write_file(path, "x", false).error(), "not a regular file");
  char byte = 0;
  // Reading 0 bytes from the nonblocking reader means end of file with nothing in the pipe, so no
  // byte was written into the FIFO.
  EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing was written into the FIFO (its end, no byte)";
  EXPECT_TRUE(S_ISFIFO(mode_of(path)));
}

// Whatever a failed write or someone else left at "{target}.tmp" is removed,
// never opened or followed, and the target gets all of the new text.
TEST(ReplaceFileTest, WhatTheTemporaryNameHoldsIsReplacedNotOpened) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::filesystem::path&)> plant;
  };
  // Each case plants something at the temporary name: a stale longer file with mode 0644, a FIFO,
  // a link to an existing file, or a link to nothing.
  const std::vector<Case> cases = {
      {"nothing", [](const TempDir&, const std::filesystem::path&) {}},
      {"stale file",
       [](const TempDir& dir, const std::filesystem::path& tmp) {
         dir.write("t.tmp", "old and longer than the new text");
         ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);
       }},
      {"fifo", [](const TempDir&, const std::filesystem::path& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
      {"link to a file",
       [](const TempDir& dir, const std::filesystem::path& tmp) {
         std::filesystem::create_symlink(dir.path() / "victim", tmp);
       }},
      {"dangling link",
       [](const TempDir& dir, const std::filesystem::path& tmp) {
         std::filesystem::create_symlink(dir.path() / "nowhere", tmp);
       }},
  };
  // Every plant is run under both access modes.
  for (Access access : {Access::shared, Access::private_}) {
    for (const Case& c : cases) {
      TempDir dir;
      dir.write("victim", "keep");
      dir.write("t", "before");
      const auto target = dir.path() / "t";
      c.plant(dir, dir.path() / "t.tmp");
      auto replaced = replace_file(target, "new", access, true);
      ASSERT_TRUE(replaced) << c.name << ": " << replaced.error();
      EXPECT_EQ(dir.read("t"), "new") << c.name;
      EXPECT_TRUE(S_ISREG(mode_of(target))) << c.name;
      if (access == Access::private_) {
        // With private access the target ends up 0600 even where the stale temporary file was
        // 0644, so the stale file's mode is not carried over.
        EXPECT_EQ(mode_of(target) & 07777, 0600u) << c.name;
      }
      // Checked without following links, so a link left at the temporary name would count.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "t.tmp"))) << c.name;
      EXPECT_EQ(dir.read("victim"), "keep") << c.name;
      // The dangling link's target is never created.
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere")) << c.name;
    }
  }
}

TEST(ReplaceFileTest, ATemporaryNameThatCannotBeClearedIsAnErrorNamingIt) {
  TempDir dir;
  dir.write("t", "before");
  std::filesystem::create_directory(dir.path() / "t.tmp");
  auto replaced = replace_file(dir.path() / "t", "new", Access::shared, false);
  ASSERT_FALSE(replaced);
  // A directory at the temporary name cannot be removed; the error names that path, and the target
  // keeps its old text.
  EXPECT_EQ(replaced.error(), "cannot remove " + (dir.path() / "t.tmp").string() + ": Is a directory");
  EXPECT_EQ(dir.read("t"), "before") << "untouched";
}

TEST(ReplaceFileTest, StagingLeavesTheTargetAsItWasUntilPlaced) {
  TempDir dir;
  dir.write("t", "before");
  // Staging writes the text to the target's name plus ".tmp" and returns that path, leaving the
  // target as it was until place_staged renames the staged file in.
  auto staged = stage_file(dir.path() / "t", "new", Access::shared, false);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, dir.path() / "t.tmp");
  EXPECT_EQ(dir.read("t"), "before");
  EXPECT_EQ(dir.read("t.tmp"), "new");
  ASSERT_TRUE(place_staged(*staged, dir.path() / "t", true));
  EXPECT_EQ(dir.read("t"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "t.tmp"));
}

}  // namespace
}  // namespace jov::server::files
