// The data directory's files: the lock, the server id and the reservation
// of event numbers.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/daemon/data_lock.h"
#include "server/files/file_io.h"
#include "server/daemon/identity.h"
#include "server/daemon/sequence.h"
#include "temp_dir.h"

namespace jov::server::daemon {
namespace {

using testing::TempDir;

// A second acquire on the same directory fails while the first lock object lives; the error names
// the directory and carries the system's error text in parentheses.
TEST(DataDirLockTest, RefusesASecondHolderUntilTheFirstLetsGo) {
  TempDir dir;
  {
    auto first = DataDirLock::acquire(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    auto second = DataDirLock::acquire(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "data dir " + dir.path().string() +
                  " is already in use by another jovd (Resource temporarily unavailable); stop it or choose a "
                  "different --data-dir");
  }
  // Leaving the inner scope destroys both results, which releases the lock, so a fresh acquire
  // succeeds.
  EXPECT_TRUE(DataDirLock::acquire(dir.path())) << "released when dropped";
  // Releasing does not delete the lock file; the next acquire finds it and uses it again.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / ".lock")) << "the file stays";
}

TEST(DataDirLockTest, MovingKeepsOneHolder) {
  TempDir dir;
  std::optional<DataDirLock> first;
  {
    auto acquired = DataDirLock::acquire(dir.path());
    ASSERT_TRUE(acquired);
    // The lock is moved out of the expected into an optional that outlives the scope, so
    // destroying the emptied expected must not release it.
    first.emplace(std::move(*acquired));
  }
  // Moving again and then destroying the moved-from object through reset must leave the lock held
  // by moved; only the last holder releases.
  DataDirLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(DataDirLock::acquire(dir.path())) << "the moved-to lock still holds";
}

TEST(ServerIdTest, IsCreatedOnceAndKept) {
  TempDir dir;
  auto made = load_or_create_server_id(dir.path());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->str().starts_with("srv_"));
  // The file holds the id followed by a newline, 41 bytes in all, so the id is 40 characters
  // including its "srv_" prefix.
  EXPECT_EQ(dir.read("server-id"), made->str() + "\n");
  EXPECT_EQ(dir.read("server-id").size(), 41u);
  // A second call reads the stored id instead of generating a new one.
  auto again = load_or_create_server_id(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
}

TEST(ServerIdTest, StoredTextIsTrimmedAndBlankIsRefused) {
  TempDir dir;
  // Spaces and the newline around the stored id are trimmed, and an id without the "srv_" prefix
  // is accepted as stored.
  dir.write("server-id", "  my-own-id \n");
  EXPECT_EQ(load_or_create_server_id(dir.path())->str(), "my-own-id");
  // Whitespace only counts as empty: an error, and the file is not regenerated over.
  dir.write("server-id", "\n");
  auto blank = load_or_create_server_id(dir.path());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), (dir.path() / "server-id").string() + " is empty");
  EXPECT_EQ(dir.read("server-id"), "\n") << "left alone";
}

TEST(ServerIdTest, AnUnreadableFileIsNotReplaced) {
  TempDir dir;
  // A directory at the file's name makes the read fail with the bare system error text, and
  // nothing is created in its place.
  std::filesystem::create_directory(dir.path() / "server-id");
  auto r = load_or_create_server_id(dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "server-id"));
}

TEST(HubSeqTest, ReservesTheNextBlock) {
  struct Case {
    std::optional<std::string> stored;  // unset: no file
    std::uint64_t first;
    std::string after;
  };
  // Each reservation writes stored + 4294967296 and returns stored + 1: no file or a blank one
  // counts as 0 (first 1, after 4294967296), "+7" reads as 7 (first 8, after 4294967303), and the
  // last case ends exactly at UINT64_MAX.
  const std::vector<Case> cases = {
      {std::nullopt, 1, "4294967296\n"},
      {"4294967296\n", 4294967297, "8589934592\n"},
      {"  \n", 1, "4294967296\n"},
      {"+7", 8, "4294967303\n"},
      {"18446744069414584319", 18446744069414584320u, "18446744073709551615\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.stored) dir.write("hub-seq", *c.stored);
    auto first = reserve_first_seq(dir.path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, c.first);
    EXPECT_EQ(dir.read("hub-seq"), c.after);
    // The new value is written beside the file and renamed in, so no staging file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "hub-seq.tmp"));
  }
}

TEST(HubSeqTest, RefusesGarbledOrExhaustedFilesAndLeavesThem) {
  struct Case {
    std::string stored;
    bool overflow;
  };
  // Negative, non-numeric, two-number and above-UINT64_MAX texts are unreadable;
  // 18446744069414584320 is the smallest value whose sum with 4294967296 passes UINT64_MAX, so it
  // and UINT64_MAX itself are overflow.
  for (const Case& c : std::vector<Case>{{"-1", false},
                                         {"abc", false},
                                         {"1 2", false},
                                         {"18446744073709551616", false},
                                         {"18446744069414584320", true},
                                         {"18446744073709551615", true}}) {
    TempDir dir;
    dir.write("hub-seq", c.stored);
    auto r = reserve_first_seq(dir.path());
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error().message(), c.overflow ? std::string("hub sequence overflow")
                                              : (dir.path() / "hub-seq").string() + " does not contain a u64 sequence");
    // A refused file is left byte for byte as it was.
    EXPECT_EQ(dir.read("hub-seq"), c.stored) << "untouched";
  }
}

// A link planted where the daemon reads its files (someone else's data dir,
// a shared machine) is refused instead of followed; one planted where it
// writes a file before renaming it into place is removed, never written
// through.
TEST(DataDirFilesTest, PlantedLinksAreNeitherFollowedNorWrittenThrough) {
  {
    TempDir dir;
    // A dangling link at the id's name is refused by name, and the file it points to is not
    // created.
    std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "server-id");
    auto r = load_or_create_server_id(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), (dir.path() / "server-id").string() + " is a symbolic link");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "victim"));
  }
  for (const std::string tmp : {"hub-seq.tmp", "server-id.tmp"}) {
    TempDir dir;
    dir.write("victim", "keep");
    std::filesystem::create_symlink(dir.path() / "victim", dir.path() / tmp);
    // Both calls succeed although their staging names were planted links: the link is removed and
    // the file written anew, so victim keeps its text.
    ASSERT_TRUE(load_or_create_server_id(dir.path()));
    auto r = reserve_first_seq(dir.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(dir.read("victim"), "keep") << tmp;
    EXPECT_EQ(dir.read("hub-seq"), "4294967296\n") << tmp;
    EXPECT_EQ(dir.read("server-id").size(), 41u) << tmp;
    // symlink_status looks at the link itself, so this checks that no link is left at the staging
    // name, not only that nothing exists at its target.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / tmp))) << tmp;
  }
}

// What cannot be read as the daemon's own file (it would hold the start, or
// be read without end) stops the start, naming the file, and stays.
TEST(DataDirFilesTest, WhatIsNotAFileToReadIsRefusedNamingIt) {
  struct Case {
    std::string name;
    std::string kind;
    std::size_t bound;
  };
  // Each file has its own read bound, 65536 bytes for the server id and 4096 for the sequence; a
  // file one byte over is refused, as is a FIFO, whose read could block.
  for (const Case& c : std::vector<Case>{{"server-id", "fifo", 65536},
                                         {"server-id", "large", 65536},
                                         {"hub-seq", "fifo", 4096},
                                         {"hub-seq", "large", 4096}}) {
    TempDir dir;
    const auto path = dir.path() / c.name;
    if (c.kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      dir.write(c.name, std::string(c.bound + 1, ' '));
    }
    // Both calls are expected to fail here; only the error is kept.
    auto error =
        c.name == "server-id" ? load_or_create_server_id(dir.path()).error() : reserve_first_seq(dir.path()).error();
    const std::string what = c.kind == "fifo" ? "not a regular file" : fmt::format("larger than {} bytes", c.bound);
    EXPECT_EQ(error.message(), path.string() + " is " + what) << c.name << " " << c.kind;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    // lstat shows the FIFO still there and the large file still a regular file, so neither was
    // replaced.
    EXPECT_EQ(S_ISFIFO(st.st_mode), c.kind == "fifo") << "left alone";
  }
}

TEST(PrivateDirsTest, CreatesMissingDirectoriesOwnerOnly) {
  TempDir dir;
  std::filesystem::path nested = dir.path() / "a" / "b";
  // Each missing level of the path is created with mode 0700.
  ASSERT_TRUE(files::create_private_dirs(nested));
  for (const auto& p : {dir.path() / "a", nested}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  ::chmod(nested.c_str(), 0755);
  // An existing directory is accepted as is, without its mode being narrowed.
  ASSERT_TRUE(files::create_private_dirs(nested));
  struct stat st {};
  ::stat(nested.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "an existing directory keeps its mode";

  dir.write("file", "x");
  // A regular file inside the path stops the creation; this error is a plain string rather than a
  // message object.
  auto blocked = files::create_private_dirs(dir.path() / "file" / "c");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory");
}

}  // namespace
}  // namespace jov::server::daemon
