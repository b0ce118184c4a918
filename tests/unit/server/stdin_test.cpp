// The standard-input watch of --exit-with-stdin.
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/daemon/run.h"

namespace jov::server::daemon {
namespace {

// The whole input is written and the write end closed before watching. watch_stdin then sees end
// of input right after the bytes and returns instead of blocking.
StdinEnd watch(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  StdinEnd end = watch_stdin(fds[0]);
  ::close(fds[0]);
  return end;
}

TEST(StdinWatchTest, EndsOnShutdownLineOrEndOfInput) {
  struct Case {
    std::string input;
    StdinEnd end;
  };
  // In these cases only a line reading "shutdown", lower case and with surrounding spaces allowed,
  // requests shutdown, even without a final newline. Other case, extra words, empty input, or a
  // first line of bytes 0xff 0xfe all end as closed.
  const std::vector<Case> cases = {
      {"", StdinEnd::closed},
      {"hello\nSHUTDOWN\nshutdown now\n", StdinEnd::closed},
      {"hello\n shutdown \nignored\n", StdinEnd::shutdown_requested},
      {"shutdown", StdinEnd::shutdown_requested},
      {"\xff\xfe\nshutdown\n", StdinEnd::closed},
  };
  for (const Case& c : cases) EXPECT_EQ(watch(c.input), c.end) << c.input;
}

}  // namespace
}  // namespace jov::server::daemon
