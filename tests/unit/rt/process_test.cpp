// Child processes and line transport.
#include "rt/lines.h"
#include "rt/process.h"
#include "rt/task.h"
#include "rt_test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using test::run_on;

// A child that waits to be killed and costs nothing after its exec
// (idle_child.c), for the tests that start and abandon children by the
// thousand.
constexpr const char* kIdleChild = VIZE_RT_IDLE_CHILD;

// Every line of `pipe` until the end of the stream, too_long as "<too long>";
// taken as views when `views`.
asio::awaitable<std::vector<std::string>> read_all(asio::readable_pipe pipe, std::size_t max_line,
                                                   std::size_t read_chunk = LineReader::default_read_chunk,
                                                   bool views = false) {
  LineReader reader(std::move(pipe), max_line, read_chunk);
  std::vector<std::string> lines;
  for (;;) {
    std::expected<std::string, LineError> line = std::unexpected(LineError{LineError::Kind::io, {}});
    if (views) {
      auto view = co_await reader.next_view();
      line = view ? std::expected<std::string, LineError>(std::string(*view)) : std::unexpected(view.error());
    } else {
      line = co_await reader.next();
    }
    if (line) {
      lines.push_back(*line);
    } else if (line.error().kind == LineError::Kind::too_long) {
      lines.push_back("<too long>");
    } else {
      EXPECT_EQ(line.error().kind, LineError::Kind::end_of_stream) << line.error().message();
      co_return lines;
    }
  }
}

class ProcessTest : public ::testing::Test {
 protected:
  // The whole output of a child that is given no input.
  std::vector<std::string> output_of(const Command& command) {
    auto child = test::start_child(rt_, command);
    EXPECT_TRUE(child) << child.error().message();
    if (!child) return {};
    child->take_stdin();  // closes the child's input
    auto lines = run_on(rt_, read_all(*child->take_stdout(), 1 << 16));
    EXPECT_TRUE(lines) << lines.error();
    return lines ? *lines : std::vector<std::string>{};
  }

  Runtime rt_{2};
};

TEST_F(ProcessTest, PassesArgumentsAsTheyAreWithoutAShell) {
  EXPECT_EQ(output_of({.program = "printf", .args = {"%s\\n", "a b", "$HOME", "*", ""}}),
            (std::vector<std::string>{"a b", "$HOME", "*", ""}));
}

TEST_F(ProcessTest, AddsEnvironmentPairsAndSetsTheWorkingDirectory) {
  ::setenv("VIZE_RT_KEPT", "kept", 1);
  ::setenv("VIZE_RT_REPLACED", "old", 1);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vize-rt-{}", ::getpid());
  std::filesystem::create_directories(dir);

  auto lines =
      output_of({.program = "/bin/sh",
                 .args = {"-c", "echo \"$VIZE_RT_KEPT|$VIZE_RT_REPLACED|$VIZE_RT_NEW\"; pwd -P"},
                 .env = {{"VIZE_RT_REPLACED", "first"}, {"VIZE_RT_NEW", "new"}, {"VIZE_RT_REPLACED", "second"}},
                 .cwd = dir});
  EXPECT_EQ(lines, (std::vector<std::string>{"kept|second|new", std::filesystem::canonical(dir).string()}));
  EXPECT_STREQ(::getenv("VIZE_RT_REPLACED"), "old") << "the daemon's own environment is untouched";
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndOnlyItsStandardStreams) {
  ASSERT_TRUE(ignore_sigpipe());
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  const int stray = ::dup(STDERR_FILENO);  // not close-on-exec

  auto lines =
      output_of({.program = "/bin/sh", .args = {"-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/self/fd"}});

  ::close(stray);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // The C library leaves its two internal signals (32 and 33) ignored in a
  // spawned child; every program's C library installs its own handlers for
  // them. Every other signal, SIGPIPE included, must be back to default.
  ASSERT_TRUE(lines[1].starts_with("SigIgn:\t"));
  const auto ignored = std::stoull(lines[1].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & ~((1ULL << 31) | (1ULL << 32)), 0u) << lines[1];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), (std::vector<std::string>{"0", "1", "2", "3"}))
      << "3 is ls's own directory handle";
}

TEST_F(ProcessTest, WritingToAGoneChildFailsInsteadOfKillingTheDaemon) {
  ASSERT_TRUE(ignore_sigpipe());
  auto child = test::start_child(rt_, {.program = "true"});
  ASSERT_TRUE(child) << child.error().message();
  auto in = child->take_stdin();
  auto r = run_on(rt_, [](Child& child, asio::writable_pipe& in) -> asio::awaitable<std::error_code> {
    co_await child.wait();
    auto written = co_await write_line(in, "anyone there?");
    co_return written ? std::error_code() : written.error();
  }(*child, *in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r == std::errc::broken_pipe) << r->message();
}

TEST_F(ProcessTest, EchoesLinesThroughStdinAndStdout) {
  auto child = test::start_child(rt_, {.program = "cat"});
  ASSERT_TRUE(child) << child.error().message();
  auto r = run_on(rt_, [](Child& child) -> asio::awaitable<std::vector<std::string>> {
    auto in = child.take_stdin();
    EXPECT_TRUE(co_await write_line(*in, "hello"));
    EXPECT_TRUE(co_await write_line(*in, "world"));
    in.reset();  // end of input: cat ends
    co_return co_await read_all(*child.take_stdout(), 100);
  }(*child));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::vector<std::string>{"hello", "world"}));
}

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    std::vector<std::string> output;
    const char* status;
    const char* how;
  } cases[] = {
      {"echo one; exit 3", {"one"}, "exit status: 3", "exited with status 3"},
      {"echo one; kill -9 $$; echo never", {"one"}, "signal: 9 (SIGKILL)", "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto child = test::start_child(rt_, {.program = "/bin/sh", .args = {"-c", c.script}});
    ASSERT_TRUE(child) << child.error().message();
    auto r = run_on(rt_, [](Child& child) -> asio::awaitable<std::vector<std::string>> {
      auto lines = co_await read_all(*child.take_stdout(), 100);
      auto status = co_await child.wait();
      lines.push_back(status ? status->describe() : status.error().message());
      lines.push_back(status ? status->how() : status.error().message());
      co_return lines;
    }(*child));
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    auto want = c.output;
    want.push_back(c.status);
    want.push_back(c.how);
    EXPECT_EQ(*r, want) << c.script;
  }
}

// Another task sees the child end, and how, while the child's output is
// held open by what it left behind in its group (a `sleep` that ignores
// SIGTERM and SIGHUP): the watch kills the group, so the output ends too;
// the Child still reaps the process, with the same status.
TEST_F(ProcessTest, AWatchSeesTheEndWhileAHelperHoldsTheOutputAndEndsTheHelper) {
  struct Case {
    const char* script;
    const char* how;
  } cases[] = {
      {"trap '' TERM HUP; sleep 300 & echo $!; exit 3", "exited with status 3"},
      {"trap '' TERM HUP; sleep 300 & echo $!; kill -9 $$", "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    auto child = test::start_child(rt_, {.program = "/bin/sh", .args = {"-c", c.script}});
    ASSERT_TRUE(child) << child.error().message();
    auto r = run_on(rt_, [](Child& child) -> asio::awaitable<std::vector<std::string>> {
      ExitWatch watch = child.watch_exit();
      auto ended = co_await watch.ended();
      std::vector<std::string> seen{ended ? ended->how() : ended.error().message()};
      // The end of the output comes only once the helper is gone.
      auto lines = co_await read_all(*child.take_stdout(), 100);
      seen.push_back(fmt::format("{} line(s)", lines.size()));
      auto reaped = co_await child.wait();
      seen.push_back(reaped ? reaped->how() : reaped.error().message());
      // Once reaped, the watch says so instead of signalling anything.
      auto again = co_await watch.ended();
      seen.push_back(again ? again->how() : again.error().message());
      co_return seen;
    }(*child));
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(*r, (std::vector<std::string>{c.how, "1 line(s)", c.how, std::strerror(ECHILD)})) << c.script;
  }
}

// The state letter of /proc/<pid>/stat ("Z" for a zombie); empty once the
// process is gone.
std::string process_state(int pid) {
  // Read with read(2): the process may go between the open and the read,
  // which fails with ESRCH (a std::ifstream would throw).
  std::string stat;
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) stat.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return {};
  return stat.substr(paren + 2, 1);
}

// Polls `done` every 10 ms for up to 20 s (a failure's deadline, generous
// for a loaded machine).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    ::usleep(10000);
  }
  return done();
}

// Dropping a child never waits for it: the drop only kills, and the killed
// process is reaped by the executor. With an executor that does not run, the
// process stays a zombie until it does.
TEST_F(ProcessTest, DestroyingTheChildKillsItAndLeavesTheReapToTheExecutor) {
  asio::io_context idle;
  auto child = test::start_child(rt_, {.program = "sleep", .args = {"30"}}, idle.get_executor());
  ASSERT_TRUE(child) << child.error().message();
  const int pid = child->pid();
  { auto owner = std::move(*child); }
  EXPECT_TRUE(eventually([&] { return process_state(pid) == "Z"; })) << "state " << process_state(pid);
  EXPECT_TRUE(eventually([&] {
    idle.poll();
    return process_state(pid).empty();
  })) << "not reaped once the executor ran; state " << process_state(pid);
}

// A child dropped just before its runtime stops, or held by a task the
// stopping runtime frees, is reaped by the time the runtime is gone: no
// zombie is left behind, however little time the late reap had. Repeated,
// since the drop and the stop race.
TEST(RuntimeStopTest, AChildDroppedAsItsRuntimeStopsIsReapedByTheStop) {
  enum class Held { dropped_just_before, by_a_parked_task };
  for (const Held held : {Held::dropped_just_before, Held::by_a_parked_task}) {
    for (int round = 0; round < 20; ++round) {
      int pid = -1;
      {
        Runtime runtime(2);
        auto child = test::start_child(runtime, {.program = kIdleChild});
        ASSERT_TRUE(child) << child.error().message();
        pid = child->pid();
        if (held == Held::dropped_just_before) {
          auto owner = std::move(*child);
        } else {
          // A task that waits for ever, owning the child: freed by the stop.
          boost::asio::co_spawn(
              runtime.executor(),
              [](Child owned) -> boost::asio::awaitable<void> {
                auto ex = co_await boost::asio::this_coro::executor;
                boost::asio::steady_timer forever(ex, std::chrono::hours(1));
                co_await forever.async_wait(boost::asio::use_awaitable);
                (void)owned.pid();
              }(std::move(*child)),
              boost::asio::detached);
        }
      }
      EXPECT_EQ(process_state(pid), "") << "round " << round << (held == Held::by_a_parked_task ? " (task)" : "");
    }
  }
}

// The executor of a runtime, taking work handed in from threads outside the
// runtime late, as a thread preempted at that moment would: it widens the
// moment between a spawning thread's wake-up of a start's caller and the
// wake-up reaching the runtime's context.
class LateFromOutside {
 public:
  LateFromOutside(asio::io_context::executor_type inner, std::chrono::microseconds lag) : inner_(inner), lag_(lag) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  LateFromOutside require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  template <class F>
  void execute(F&& f) const {
    if (!inner_.running_in_this_thread()) std::this_thread::sleep_for(lag_);
    asio::require(inner_, asio::execution::blocking.never).execute(std::forward<F>(f));
  }

  friend bool operator==(const LateFromOutside& a, const LateFromOutside& b) noexcept {
    return a.inner_ == b.inner_ && a.lag_ == b.lag_;
  }
  friend bool operator!=(const LateFromOutside& a, const LateFromOutside& b) noexcept { return !(a == b); }

 private:
  asio::io_context::executor_type inner_;
  std::chrono::microseconds lag_;
};

// The pids of this process's children whose environment holds `entry`.
std::vector<int> children_carrying(const std::string& entry) {
  std::vector<int> found;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (int pid = 0; list >> pid;) {
      std::ifstream environ_file(fmt::format("/proc/{}/environ", pid));
      const std::string text((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
      if (text.find(entry + '\0') != std::string::npos || text.ends_with(entry)) found.push_back(pid);
    }
  }
  return found;
}

// A runtime destroyed while its tasks await child starts: every start still
// in flight is its runtime's, so no spawning thread touches the runtime once
// it is gone (under AddressSanitizer, a wake-up posted into the freed
// context is a report), and every child started for the freed tasks is
// killed and reaped. The destruction falls at a different moment of the
// starts in each round, until 1,000 rounds found a start not yet returned
// to its task; every other round the tasks' executor takes work from
// outside the runtime late, as a preempted spawning thread would.
TEST(RuntimeStopTest, ARuntimeDestroyedWithStartsInFlightIsNeverWokenAfterwardsAndLeavesNoChild) {
  constexpr int kInFlight = 1000;  // rounds that destroy a runtime with a start in flight
  constexpr int kMostRounds = 5000;
  constexpr int kStarts = 4;
  const std::string mark = fmt::format("VIZE_RT_ABANDONED_START={}", ::getpid());
  const auto eq = mark.find('=');
  int in_flight = 0;
  int round = 0;
  for (; in_flight < kInFlight && round < kMostRounds; ++round) {
    auto runtime = std::make_unique<Runtime>(2, 1);
    const bool late = round % 2 == 1;
    const asio::any_io_executor ex =
        late ? asio::any_io_executor(LateFromOutside(runtime->executor(), std::chrono::microseconds(500)))
             : asio::any_io_executor(runtime->executor());
    auto returned = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kStarts; ++i) {
      asio::co_spawn(
          ex,
          [](Command command, std::shared_ptr<std::atomic<int>> returned) -> asio::awaitable<void> {
            auto child = co_await Child::spawn(co_await asio::this_coro::executor, std::move(command));
            ++*returned;
            // Held until the runtime frees this task.
            asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
          }(Command{.program = kIdleChild, .env = {{mark.substr(0, eq), mark.substr(eq + 1)}}}, returned),
          asio::detached);
    }
    // 0 to 3 ms, in 37 steps: before, during and after the starts.
    std::this_thread::sleep_for(std::chrono::microseconds((round / 2 % 37) * 83));
    if (returned->load() < kStarts) ++in_flight;
    runtime.reset();
  }
  EXPECT_GE(in_flight, kInFlight) << "rounds with a start in flight, of " << round;
  EXPECT_TRUE(eventually([&] { return children_carrying(mark).empty(); }))
      << children_carrying(mark).size() << " children started for the destroyed runtimes are left";
}

// An agent is ended with everything it started: however its process ends
// (dropped, killed, or on its own), what it left behind in its process
// group (a shell's background `sleep` here) is killed before the reap.
TEST_F(ProcessTest, TheChildsProcessGroupEndsWithIt) {
  enum class End { drop, kill, exits };
  struct Case {
    End end;
    const char* script;
  };
  const Case cases[] = {
      {End::drop, "sleep 30 & echo $!; wait"},
      {End::kill, "sleep 30 & echo $!; wait"},
      {End::exits, "sleep 30 & echo $!"},
  };
  for (const auto& c : cases) {
    auto child = test::start_child(rt_, {.program = "sh", .args = {"-c", c.script}});
    ASSERT_TRUE(child) << child.error().message();
    auto first = run_on(rt_, [](asio::readable_pipe out) -> asio::awaitable<std::string> {
      LineReader reader(std::move(out), 100);
      auto line = co_await reader.next();
      co_return line ? *line : std::string();
    }(*child->take_stdout()));
    ASSERT_TRUE(first && !first->empty()) << c.script;
    const int pid = child->pid();
    const int grandchild = std::stoi(*first);
    ASSERT_EQ(::kill(grandchild, 0), 0) << c.script;
    switch (c.end) {
      case End::drop: {
        auto owner = std::move(*child);
        break;
      }
      case End::kill:
        child->kill();
        [[fallthrough]];
      case End::exits: {
        auto status = run_on(rt_, child->wait());
        ASSERT_TRUE(status && *status) << c.script;
        break;
      }
    }
    // The orphaned `sleep` is reaped by init (or a subreaper); it must be
    // gone or a zombie.
    EXPECT_TRUE(eventually([&] {
      const std::string state = process_state(grandchild);
      return state.empty() || state == "Z";
    })) << c.script << ": the grandchild survived";
    ::kill(grandchild, SIGKILL);
    EXPECT_TRUE(eventually([&] { return process_state(pid).empty(); })) << c.script << ": not reaped";
  }
}

TEST_F(ProcessTest, FailedStartGivesTheSystemErrorAndLeavesNothing) {
  const std::string missing_dir = "/nonexistent/vize-rt";
  const Command cases[] = {
      {.program = "vize-rt-no-such-program"},
      {.program = "/nonexistent/vize-rt-program"},
      {.program = "true", .cwd = missing_dir},
  };
  // Children that earlier tests dropped were killed, but their runtimes may
  // have ended before reaping them (a dropped child is reaped by its
  // executor): reaped here, so that the check below sees only this test's.
  ASSERT_TRUE(eventually([] {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return errno == ECHILD;
  }));
  for (const auto& c : cases) {
    auto child = test::start_child(rt_, c);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().message(), std::strerror(ENOENT)) << c.program;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left behind";
    EXPECT_EQ(errno, ECHILD);
  }
}

// Starts a shell that prints its argument `i`, its pid and its process
// group, and leaves in `line` what it printed and the child's pid.
asio::awaitable<void> start_and_read(int i, std::string& line) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "echo $0 $$ $(cut -d' ' -f5 /proc/$$/stat)", std::to_string(i)};
  auto child = co_await Child::spawn(co_await asio::this_coro::executor, std::move(command));
  if (!child) {
    line = child.error().message();
    co_return;
  }
  child->take_stdin();
  auto lines = co_await read_all(*child->take_stdout(), 1 << 10);
  line = lines.empty() ? std::string() : lines.front();
  auto status = co_await child->wait();
  if (!status || !status->success()) line += " (failed)";
  line += fmt::format(" pid {}", child->pid());
}

// Many starts at once, from one runtime thread: each child gets its own
// command, pipes and group, whichever spawning thread takes it.
TEST(ProcessStartsTest, ManyStartsAtOnceEachGetTheirOwnCommand) {
  Runtime rt(1);
  constexpr int kChildren = 40;
  std::vector<std::string> out(kChildren);
  auto all = test::run_on(
      rt,
      [](std::vector<std::string>& out) -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        std::vector<Task<void>> starts;
        for (int i = 0; i < kChildren; ++i) starts.push_back(spawn(ex, start_and_read(i, out[i])));
        for (auto& start : starts) (void)co_await start.join();
      }(out),
      std::chrono::seconds(60));
  ASSERT_TRUE(all) << all.error();
  for (int i = 0; i < kChildren; ++i) {
    // "i pid pgid pid N": the shell saw its own argument and leads its group.
    std::istringstream in(out[i]);
    std::string index, pid, pgid, word, spawned;
    in >> index >> pid >> pgid >> word >> spawned;
    EXPECT_EQ(index, std::to_string(i)) << out[i];
    EXPECT_EQ(pid, pgid) << out[i];
    EXPECT_EQ(pid, spawned) << out[i];
  }
}

// A start costs the daemon nothing in proportion to its size: the child
// shares the daemon's memory until its exec, so no page is made
// copy-on-write. After a start, writing every page of a large buffer again
// takes (almost) no page fault; a fork would have write-protected each one.
TEST(ProcessStartsTest, AStartLeavesTheDaemonsMemoryWritableWithoutFaults) {
  Runtime rt(1);
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kPages = 16384;  // 64 MiB
  void* mapped = ::mmap(nullptr, kPages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  (void)::madvise(mapped, kPages * kPage, MADV_NOHUGEPAGE);  // one fault per page, counted plainly
  auto* bytes = static_cast<volatile unsigned char*>(mapped);
  const auto touch_all = [&](unsigned char value) {
    for (std::size_t p = 0; p < kPages; ++p) bytes[p * kPage] = value;
  };
  const auto faults = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  touch_all(1);
  auto child = test::start_child(rt, {.program = "true"});
  ASSERT_TRUE(child) << child.error().message();
  auto status = test::run_on(rt, child->wait());
  ASSERT_TRUE(status && *status);
  const long before = faults();
  touch_all(2);
  const long taken = faults() - before;
  EXPECT_LT(taken, static_cast<long>(kPages / 8)) << "pages made copy-on-write by the start";
  ::munmap(mapped, kPages * kPage);
}

// ---------------------------------------------------------------------------
// LineReader over a plain pipe.

TEST(LineReaderTest, SplitsLinesAndSkipsOverlongOnes) {
  struct Case {
    std::string input;
    std::size_t max_line;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nbc\n", 10, {"a", "bc"}},
      {"last without newline", 100, {"last without newline"}},
      {"\n\n", 10, {"", ""}},
      {"a\r\n", 10, {"a\r"}},
      {"12345\n", 5, {"12345"}},
      {"123456\nok\n", 5, {"<too long>", "ok"}},
      {std::string(20000, 'x') + "\nok\n", 5, {"<too long>", "ok"}},
      {"tail past the limit", 5, {"<too long>"}},
      {std::string(20000, 'y') + "\n", 20000, {std::string(20000, 'y')}},
  };
  Runtime rt(1);
  // Lines and limits fall across read boundaries with small chunks.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, LineReader::default_read_chunk, std::size_t{1} << 16}) {
    for (const bool views : {false, true}) {
      for (const auto& c : cases) {
        asio::readable_pipe reading(rt.executor());
        asio::writable_pipe writing(rt.executor());
        asio::connect_pipe(reading, writing);
        asio::write(writing, asio::buffer(c.input));
        writing.close();
        auto lines = run_on(rt, read_all(std::move(reading), c.max_line, chunk, views));
        ASSERT_TRUE(lines) << lines.error();
        EXPECT_EQ(*lines, c.lines) << "input of " << c.input.size() << " bytes, limit " << c.max_line << ", chunk "
                                   << chunk << (views ? ", views" : "");
      }
    }
  }
}

// ready() says whether the next line is in hand without reading the pipe.
TEST(LineReaderTest, ReadyOnlyWhenAWholeLineOrTheEndIsInHand) {
  Runtime rt(1);
  asio::readable_pipe reading(rt.executor());
  asio::writable_pipe writing(rt.executor());
  asio::connect_pipe(reading, writing);
  auto steps = [&]() -> asio::awaitable<std::vector<std::string>> {
    LineReader reader(std::move(reading), 100, 1 << 16);
    std::vector<std::string> seen;
    auto note = [&](std::string what) { seen.push_back(what + (reader.ready() ? " ready" : " waits")); };
    note("start");
    asio::write(writing, asio::buffer(std::string_view("one\ntwo\npar")));
    auto line = co_await reader.next_view();
    note(std::string(line.value_or("?")));
    line = co_await reader.next_view();
    note(std::string(line.value_or("?")));
    asio::write(writing, asio::buffer(std::string_view("tial\n") ));
    line = co_await reader.next_view();
    note(std::string(line.value_or("?")));
    asio::write(writing, asio::buffer(std::string_view(std::string(150, 'x') + "\nlast")));
    auto skipped = co_await reader.next_view();
    note(skipped ? "?" : skipped.error().message());
    writing.close();
    line = co_await reader.next_view();
    note(std::string(line.value_or("?")));
    line = co_await reader.next_view();
    note(line ? "?" : line.error().message());
    co_return seen;
  };
  auto seen = run_on(rt, steps());
  ASSERT_TRUE(seen) << seen.error();
  const std::vector<std::string> want = {
      "start waits", "one ready", "two waits", "partial waits", "line too long waits", "last ready", "end of stream ready",
  };
  EXPECT_EQ(*seen, want);
}

// A buffer that grew for one huge line gives its memory back once the line
// is handled, whether the next line is already in hand or still to come.
TEST(LineReaderTest, GivesBackTheMemoryOfAHugeLineOnceItIsHandled) {
  Runtime rt(1);
  for (const std::size_t chunk : {LineReader::default_read_chunk, std::size_t{1} << 16}) {
    asio::readable_pipe reading(rt.executor());
    asio::writable_pipe writing(rt.executor());
    asio::connect_pipe(reading, writing);
    const std::string huge(8 << 20, 'h');
    auto steps = [&]() -> asio::awaitable<std::vector<std::string>> {
      LineReader reader(std::move(reading), 16 << 20, chunk);
      std::vector<std::string> seen;
      // Written from another thread: the pipe holds far less than the line.
      std::thread writer([&] {
        asio::write(writing, asio::buffer(huge + "\nnext\n"));
      });
      auto line = co_await reader.next_view();
      seen.push_back(line && *line == huge ? "huge" : "?");
      const bool grew = reader.held_bytes() >= huge.size();
      line = co_await reader.next_view();
      seen.push_back(std::string(line.value_or("?")));
      seen.push_back(grew && reader.held_bytes() <= std::max(LineReader::kKeptBytes, 4 * chunk) ? "given back"
                                                                                                  : "kept");
      writer.join();
      asio::write(writing, asio::buffer(std::string_view("last\n")));
      line = co_await reader.next_view();
      seen.push_back(std::string(line.value_or("?")));
      co_return seen;
    };
    auto seen = run_on(rt, steps());
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, (std::vector<std::string>{"huge", "next", "given back", "last"})) << "chunk " << chunk;
  }
}

}  // namespace
}  // namespace jov::rt
