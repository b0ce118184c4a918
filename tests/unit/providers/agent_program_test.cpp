// Starting agent programs: start_agent_program, kill on drop, env_pairs.
#include "providers/agent_program.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rt/lines.h"
#include "test_util.h"

namespace jov::providers {
namespace {

namespace asio = boost::asio;
using test::run_on;

// Collects the child's output until the reader yields nothing at end of output; 1 << 16 is 65536,
// the size passed to the LineReader.
asio::awaitable<std::vector<std::string>> read_lines(asio::readable_pipe pipe) {
  rt::LineReader reader(std::move(pipe), 1 << 16);
  std::vector<std::string> lines;
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return lines;
    lines.push_back(*line);
  }
}

// Pairs are sorted by the bytes of the name: "B" (0x42) comes before "a" and "b". "z" comes before
// the name starting with é, because the UTF-8 lead byte of é is above every ASCII byte. An empty
// map gives no pairs, and empty values are kept.
TEST(EnvPairsTest, ListsEveryEntryInByteOrderOfTheName) {
  struct Case {
    std::map<std::string, std::string> env;
    EnvPairs pairs;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"b", "1"}, {"B", "2"}, {"a", "3"}}, {{"B", "2"}, {"a", "3"}, {"b", "1"}}},
      {{{"\u00e9T\u00c9", "x"}, {"z", ""}}, {{"z", ""}, {"\u00e9T\u00c9", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(env_pairs(c.env), c.pairs);
}

class AgentProgramTest : public ::testing::Test {
 protected:
  rt::Runtime rt_{2};
};

TEST_F(AgentProgramTest, RunsTheProgramWithItsArgumentsEnvironmentAndDirectory) {
  ::setenv("VIZE_PROVIDERS_KEPT", "kept", 1);
  ::setenv("VIZE_PROVIDERS_REPLACED", "daemon's", 1);
  // The directory name includes the pid, so concurrent runs do not share it.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vize-providers-{}", ::getpid());
  std::filesystem::create_directories(dir);

  // "sh" becomes $0 and "two words" becomes $1, so an argument containing a space must arrive as
  // one. The pairs replace one inherited variable and add another, while VIZE_PROVIDERS_KEPT comes
  // from this process.
  auto child = test::start_program(
      rt_, "sh",
      {"-c", "echo \"$1|$VIZE_PROVIDERS_KEPT|$VIZE_PROVIDERS_REPLACED|$VIZE_PROVIDERS_NEW\"; pwd -P", "sh",
       "two words"},
      dir, env_pairs({{"VIZE_PROVIDERS_REPLACED", "child's"}, {"VIZE_PROVIDERS_NEW", "new"}}));
  ASSERT_TRUE(child) << child.error().message();
  child->take_stdin();
  auto lines = run_on(rt_, read_lines(*child->take_stdout()));
  ASSERT_TRUE(lines) << lines.error();
  // pwd -P prints the physical path, so it is compared with canonical(dir), which resolves any
  // symlink in the temp path.
  EXPECT_EQ(*lines, (std::vector<std::string>{"two words|kept|child's|new", std::filesystem::canonical(dir).string()}));
  // Passing pairs to the child leaves this process's own environment unchanged.
  EXPECT_STREQ(::getenv("VIZE_PROVIDERS_REPLACED"), "daemon's");
  std::filesystem::remove_all(dir);
}

TEST_F(AgentProgramTest, MissingProgramFailsWithTheSystemErrorAndLeavesNoProcess) {
  // Both a bare name looked up on PATH and an absolute path must fail with ENOENT.
  for (const char* program : {"vize-providers-no-such-program", "/nonexistent/vize-providers"}) {
    auto child = test::start_program(rt_, program, {}, {}, {});
    ASSERT_FALSE(child) << program;
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory) << program;
    EXPECT_EQ(child.error().message(), std::strerror(ENOENT)) << program;
    errno = 0;
    // waitpid(-1, WNOHANG) failing with ECHILD means this process has no child at all, so the
    // failed start did not fork one and leave it behind.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << program << ": a child was left behind";
    EXPECT_EQ(errno, ECHILD);
  }
}

// kill(pid, 0) fails with ESRCH only once the process is gone and reaped: a
// zombie still answers.
TEST_F(AgentProgramTest, DroppingTheHandleLeavesNeitherProcessNorZombie) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool exits_first;
  };
  const std::vector<Case> cases = {
      {"running child", {"-c", "sleep 30"}, false},
      {"child that already exited", {"-c", "exit 3"}, true},
  };
  for (const auto& c : cases) {
    auto child = test::start_program(rt_, "/bin/sh", c.args, {}, {});
    ASSERT_TRUE(child) << c.name << ": " << child.error().message();
    // The pid is saved before the handle is moved away and dropped.
    const int pid = child->pid();
    if (c.exits_first) {
      // Its output ends when it exits; it stays a zombie until reaped.
      auto lines = run_on(rt_, read_lines(*child->take_stdout()));
      ASSERT_TRUE(lines) << c.name << ": " << lines.error();
    }
    // kill(pid, 0) succeeds for both a running child and a zombie, so the process exists before
    // the drop.
    ASSERT_EQ(::kill(pid, 0), 0) << c.name;
    { auto owner = std::move(*child); }
    // The drop does not wait: the runtime reaps it soon after (polled for
    // up to 20 s, a failure's deadline).
    bool gone = false;
    // 2000 polls of 10 ms each give the 20 s deadline.
    for (int i = 0; i < 2000 && !gone; ++i) {
      errno = 0;
      gone = ::kill(pid, 0) == -1 && errno == ESRCH;
      if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << c.name << ": still there";
  }
}

}  // namespace
}  // namespace jov::providers
