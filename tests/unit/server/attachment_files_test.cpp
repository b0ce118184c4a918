// The attachment file layer: writing through a part file, refusing links
// planted below the root, opening for download, and the strict base64 the
// upload accepts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/secrets.h"
#include "server/attachments/files.h"
#include "temp_dir.h"

namespace jov::server::attachments {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> names_of(std::string_view relative) {
  auto names = storage_names(relative);
  if (!names) throw std::runtime_error("bad test path");
  return *names;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(AttachmentFilesTest, StorageNamesAreCheckedLexically) {
  struct Case {
    std::string_view relative;
    std::optional<std::vector<std::string>> names;
  };
  const Case cases[] = {
      {"attachments/a__x.pdf", std::vector<std::string>{"attachments", "a__x.pdf"}},
      {"./.jov//attachments/t/a__x", std::vector<std::string>{".jov", "attachments", "t", "a__x"}},
      {"/etc/passwd", std::nullopt},
      {"attachments/../../x", std::nullopt},
      {"..", std::nullopt},
      {"./.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(storage_names(c.relative), c.names) << c.relative;
}

TEST(AttachmentFilesTest, PartNameReplacesTheExtension) {
  EXPECT_EQ(part_name("id__report.pdf"), "id__report.part");
  EXPECT_EQ(part_name("id__notes"), "id__notes.part");
  EXPECT_EQ(part_name("id__a.tar.gz"), "id__a.tar.part");
}

TEST(AttachmentFilesTest, WritesCreatePrivateDirectoriesAndLeaveOnlyTheFinalFile) {
  TempDir root;
  const auto names = names_of(".jov/attachments/thread-1/id__report.pdf");
  const std::string bytes("%PDF\0binary\xff", 12);
  ASSERT_TRUE(write_file(root.path(), names, bytes));

  const fs::path dir = root.path() / ".jov/attachments/thread-1";
  EXPECT_EQ(listing(dir), std::vector<std::string>{"id__report.pdf"});
  EXPECT_EQ(root.read(".jov/attachments/thread-1/id__report.pdf"), bytes);
  for (const fs::path& made : {root.path() / ".jov", root.path() / ".jov/attachments", dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u) << made << " is private";
  }

  auto opened = open_file(root.path(), names);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->size, bytes.size());
  EXPECT_EQ(read_fd(opened->fd.get()), bytes);

  remove_file(root.path(), names);
  EXPECT_TRUE(listing(dir).empty());
}

// An agent owns the workspace the root lies in: a link at any step below the
// root must neither be written through nor read through.
TEST(AttachmentFilesTest, PlantedLinksAreRefused) {
  struct Case {
    std::string name;
    std::string link_at;  // relative to the root
    bool link_to_dir;
    WriteFailure::Step step;
  };
  const Case cases[] = {
      {"first directory", ".jov", true, WriteFailure::Step::directory},
      {"middle directory", ".jov/attachments", true, WriteFailure::Step::directory},
      {"thread directory", ".jov/attachments/t", true, WriteFailure::Step::directory},
      {"part file", ".jov/attachments/t/id__x.part", false, WriteFailure::Step::write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir outside;
    outside.write("secret.txt", "keep");
    fs::create_directories((root.path() / c.link_at).parent_path());
    fs::create_symlink(c.link_to_dir ? outside.path() : outside.path() / "secret.txt", root.path() / c.link_at);

    auto written = write_file(root.path(), names_of(".jov/attachments/t/id__x.txt"), "payload");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().step, c.step);
    // The kernel refuses a link opened as a directory with ENOTDIR, one
    // opened as the part file with ELOOP.
    EXPECT_EQ(written.error().text, c.link_to_dir ? "Not a directory" : "Too many levels of symbolic links");
    EXPECT_EQ(listing(outside.path()), std::vector<std::string>{"secret.txt"}) << "nothing written outside";
    EXPECT_EQ(outside.read("secret.txt"), "keep");
  }

  // Download: a link in place of a directory or of the file itself.
  for (const std::string link_at : {".jov", ".jov/attachments/t", ".jov/attachments/t/id__x.txt"}) {
    SCOPED_TRACE(link_at);
    TempDir root;
    TempDir outside;
    outside.write("id__x.txt", "secret");
    fs::create_directories(outside.path() / "attachments/t");
    outside.write("attachments/t/id__x.txt", "secret");
    fs::create_directories((root.path() / link_at).parent_path());
    const fs::path target = link_at == ".jov"           ? outside.path()
                            : link_at.ends_with(".txt") ? outside.path() / "id__x.txt"
                                                        : outside.path() / "attachments/t";
    fs::create_symlink(target, root.path() / link_at);
    auto opened = open_file(root.path(), names_of(".jov/attachments/t/id__x.txt"));
    EXPECT_FALSE(opened);
  }
}

// The root itself ("<data>/agents/<id>", "<data>/teams/<id>") replaced by a
// link: refused as a link below it is, for writing and for reading.
TEST(AttachmentFilesTest, ALinkInPlaceOfTheRootIsRefused) {
  TempDir data;
  TempDir outside;
  fs::create_directories(outside.path() / "attachments");
  outside.write("attachments/id__x.txt", "secret");
  const fs::path root = data.path() / "ws";
  fs::create_symlink(outside.path(), root);
  const auto names = names_of("attachments/id__y.txt");

  auto written = write_file(root, names, "payload");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteFailure::Step::directory);
  EXPECT_EQ(written.error().text, "Not a directory");
  EXPECT_EQ(listing(outside.path() / "attachments"), std::vector<std::string>{"id__x.txt"}) << "nothing written";
  EXPECT_EQ(open_file(root, names_of("attachments/id__x.txt")).error(), ENOTDIR);
}

// Undoing an upload's directories removes only those it made, deepest first,
// and only while empty.
TEST(AttachmentFilesTest, CreatedDirectoriesAreRemovedWhileEmpty) {
  TempDir root;
  fs::create_directories(root.path() / ".jov");
  const auto names = names_of(".jov/attachments/t/id__x.txt");
  auto written = write_file(root.path(), names, "payload");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->created_dirs, 2u) << "attachments and t";

  // Another upload's file in the thread directory keeps it.
  root.write(".jov/attachments/t/other__y.txt", "theirs");
  remove_file(root.path(), names);
  remove_created_dirs(root.path(), names, written->created_dirs);
  EXPECT_EQ(listing(root.path() / ".jov/attachments/t"), std::vector<std::string>{"other__y.txt"});

  fs::remove(root.path() / ".jov/attachments/t/other__y.txt");
  remove_created_dirs(root.path(), names, written->created_dirs);
  EXPECT_TRUE(listing(root.path() / ".jov").empty()) << ".jov itself was there before";
}

TEST(AttachmentFilesTest, OpenRefusesWhatIsNotARegularFile) {
  TempDir root;
  fs::create_directories(root.path() / "attachments/dir__x");
  ASSERT_EQ(::mkfifo((root.path() / "attachments/pipe__x").c_str(), 0600), 0);
  EXPECT_EQ(open_file(root.path(), names_of("attachments/dir__x")).error(), EINVAL);
  // Must not block waiting for a writer.
  EXPECT_EQ(open_file(root.path(), names_of("attachments/pipe__x")).error(), EINVAL);
  EXPECT_EQ(open_file(root.path(), names_of("attachments/none__x")).error(), ENOENT);
  EXPECT_EQ(open_file(root.path() / "missing-root", names_of("attachments/none__x")).error(), ENOENT);
}

TEST(AttachmentFilesTest, ACommitOntoADirectoryFailsAndLeavesNoPartFile) {
  TempDir root;
  fs::create_directories(root.path() / "attachments/id__x.txt/inner");
  auto written = write_file(root.path(), names_of("attachments/id__x.txt"), "payload");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteFailure::Step::commit);
  EXPECT_EQ(listing(root.path() / "attachments"), std::vector<std::string>{"id__x.txt"});
}

// A write that stops midway (here: the file-size limit reached after the
// first 64 KiB) removes what it wrote.
TEST(AttachmentFilesTest, AnInterruptedWriteLeavesNoPartFile) {
  TempDir root;
  const std::string bytes(1 << 20, 'x');
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto written = write_file(root.path(), names_of("attachments/id__big.bin"), bytes);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, WriteFailure::Step::write);
  EXPECT_EQ(written.error().text, "File too large");
  EXPECT_TRUE(listing(root.path() / "attachments").empty());
}

// The upload's decoder: the standard alphabet, "=" padding to a multiple of
// four, no whitespace, zero trailing bits.
TEST(AttachmentFilesTest, UploadBase64IsStrict) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},          {"aGk=", std::string("hi")},
      {"aGk/", std::string("hi?")}, {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"aGk", std::nullopt},                                 // padding missing
      {"aGk==", std::nullopt},                               // padding too long
      {"aG==", std::nullopt},                                // padding for the wrong length
      {"aGl=", std::nullopt},                                // non-zero trailing bits
      {"aQ==", std::string("i")},   {"aR==", std::nullopt},  // non-zero trailing bits
      {"aG k=", std::nullopt},                               // whitespace inside
      {"aGk=\n", std::nullopt},                              // trailing newline
      {" aGk=", std::nullopt},                               // leading space
      {"aGk-", std::nullopt},                                // URL-safe alphabet
      {"aG_=", std::nullopt},                                // URL-safe alphabet
      {"a=Gk", std::nullopt},                                // padding inside
      {"aGk=aGk=", std::nullopt},                            // data after padding
  };
  for (const Case& c : cases) EXPECT_EQ(base::base64_std_decode(c.text), c.bytes) << '"' << c.text << '"';
}

}  // namespace
}  // namespace jov::server::attachments
