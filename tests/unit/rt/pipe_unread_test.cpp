// stranded_bytes: what a pipe still holds once no reader is left, and
// nothing while one may still read.
#include "rt/pipe_unread.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace jov::rt {
namespace {

TEST(StrandedBytes, CountsWhatNoReaderCanTakeAnyMore) {
  struct Case {
    const char* what;
    std::string written;
    std::size_t read;  // taken by the reader before it goes
    bool reader_left;  // the read end is still open when asked
    std::optional<std::size_t> want;
  };
  const Case cases[] = {
      {"nothing read, reader gone", "hello\n", 0, false, 6},
      {"part read, reader gone", "hello\nworld\n", 6, false, 6},
      {"all read, reader gone", "hello\n", 6, false, 0},
      {"nothing written, reader gone", "", 0, false, 0},
      {"reader still there", "hello\n", 0, true, std::nullopt},
      {"reader still there, all read", "hello\n", 6, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    if (!c.written.empty()) {
      ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    }
    if (c.read > 0) {
      std::string buf(c.read, '\0');
      ASSERT_EQ(::read(fds[0], buf.data(), c.read), static_cast<ssize_t>(c.read));
    }
    if (!c.reader_left) ::close(fds[0]);
    EXPECT_EQ(stranded_bytes(fds[1]), c.want);
    if (c.reader_left) ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(StrandedBytes, IsNothingForWhatIsNoPipesWriteEnd) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(stranded_bytes(null), std::nullopt);
  ::close(null);
  EXPECT_EQ(stranded_bytes(-1), std::nullopt);
}

}  // namespace
}  // namespace jov::rt
