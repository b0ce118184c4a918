/*
 * Tests the logging calls. Each call writes one newline-terminated line to standard error, with
 * the current prefix ("vize: " by default). Warnings add "warning: " after the prefix, and log and
 * warn fill {} placeholders from their arguments. The fixture captures the output in a file and
 * reads it back with written, and TearDown puts the prefix back so later tests see the default.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace jov::base {
namespace {

// Points standard error at a temporary file for the duration of a test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/vize-log-test-XXXXXX";
    // mkstemp fills in the X's and opens the file. Unlinking it at once means nothing is left
    // behind, while the open descriptor stays usable.
    file_ = ::mkstemp(path);
    ASSERT_GE(file_, 0);
    ::unlink(path);
    // With O_APPEND, every write through the redirected stderr lands at the current end of the
    // file, so writes from several threads cannot overwrite one another.
    ASSERT_EQ(::fcntl(file_, F_SETFL, O_APPEND), 0);
    // This copy of the real stderr is what TearDown restores it from.
    saved_stderr_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_stderr_, 0);
    ASSERT_EQ(::dup2(file_, STDERR_FILENO), STDERR_FILENO);
  }

  void TearDown() override {
    // The prefix is global, so it is reset here to keep PrefixCanBeReplaced from changing what
    // later tests expect.
    set_log_prefix("vize: ");
    if (saved_stderr_ >= 0) {
      ::dup2(saved_stderr_, STDERR_FILENO);
      ::close(saved_stderr_);
    }
    if (file_ >= 0) ::close(file_);
  }

  // pread reads at an explicit offset and leaves the descriptor's offset untouched. It loops until
  // a read returns 0 (end of file) or an error.
  std::string written() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int file_ = -1;
  int saved_stderr_ = -1;
};

TEST_F(LogTest, WritesPrefixedLines) {
  log_line("listening on 127.0.0.1:7070");
  log_warning("disk almost full");
  log("{} of {} done", 3, 4);
  warn("retrying in {}s", 5);
  EXPECT_EQ(written(),
            "vize: listening on 127.0.0.1:7070\n"
            "vize: warning: disk almost full\n"
            "vize: 3 of 4 done\n"
            "vize: warning: retrying in 5s\n");
}

TEST_F(LogTest, PrefixCanBeReplaced) {
  set_log_prefix("vize pair: ");
  log_line("code accepted");
  log_warning("slow");
  EXPECT_EQ(written(), "vize pair: code accepted\nvize pair: warning: slow\n");
}

// There are 8 threads, each logging 200 lines filled with its own letter. If any write were split
// or mixed with another thread's, some line would have the wrong length or more than one letter.
TEST_F(LogTest, ConcurrentLinesDoNotInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log_line(body);
    });
  }
  for (std::thread& t : threads) t.join();

  const std::string out = written();
  std::vector<int> per_thread(kThreads, 0);
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = out.substr(start, end - start);
    // A whole line is the 6 characters of "vize: " followed by the 300-character body.
    ASSERT_EQ(line.size(), 6u + 300u) << line;
    ASSERT_EQ(line.substr(0, 6), "vize: ");
    const char fill = line[6];
    ASSERT_TRUE(fill >= 'a' && fill < 'a' + kThreads) << line;
    ASSERT_EQ(line.find_first_not_of(fill, 6), std::string::npos) << line;
    ++per_thread[fill - 'a'];
    start = end + 1;
  }
  // Every thread's 200 lines must all be present.
  for (int count : per_thread) EXPECT_EQ(count, kLines);
}

}  // namespace
}  // namespace jov::base
