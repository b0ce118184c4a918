// A child's end with the daemon's: the parent-death signal it is armed
// with, and the observer of child groups.
#include "rt/proc_stat.h"
#include "rt/process.h"
#include "rt_test_util.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace jov::rt {
namespace {

namespace asio = boost::asio;
using test::run_on;

// True once `done` holds; false after a generous bound (a failure's deadline).
template <class F>
bool comes_true(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class ChildGroupsTest : public ::testing::Test {
 protected:
  Runtime rt_{2};
};

// Every child is sent SIGKILL when the daemon ends, however it ends; the
// signal follows the thread that forked the child, so a child started from a
// thread that has ended since must live on, still armed.
TEST_F(ChildGroupsTest, AChildIsArmedToDieWithTheDaemonAndOutlivesTheThreadThatStartedIt) {
  const char* script =
      "import ctypes, sys\n"
      "sys.stdin.readline()\n"
      "armed = ctypes.c_int()\n"
      "ctypes.CDLL(None).prctl(2, ctypes.byref(armed))  # PR_GET_PDEATHSIG\n"
      "print(armed.value, flush=True)\n";
  std::optional<Child> child;
  pid_t thread_id = 0;
  std::thread([&] {
    thread_id = ::gettid();
    auto started = test::start_child(rt_, {.program = "python3", .args = {"-c", script}});
    ASSERT_TRUE(started) << started.error().message();
    child.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(child);
  // A thread's task leaves /proc only after its exit has signalled whoever
  // it was the parent of.
  const std::string task = fmt::format("/proc/self/task/{}", thread_id);
  ASSERT_TRUE(comes_true([&] { return !std::filesystem::exists(task); }));
  auto in = child->take_stdin();
  asio::write(*in, asio::buffer(std::string_view("go\n")));
  std::string out;
  boost::system::error_code ec;
  auto from_child = child->take_stdout();
  asio::read(*from_child, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(out, fmt::format("{}\n", SIGKILL));
  auto status = run_on(rt_, child->wait());
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code(), 0);
}

// The observer of child groups hears of every child, whoever starts it and
// however it is reaped (waited for, or dropped and reaped later), with the
// start time /proc gives its leader, and of nothing that failed to start.
TEST_F(ChildGroupsTest, TheObserverHearsOfEveryStartAndReap) {
  struct Heard : ChildGroupObserver {
    std::mutex mu;
    std::map<int, std::uint64_t> live;
    std::vector<int> ended_pids;
    void started(int pgid, std::uint64_t start_ticks) noexcept override {
      std::lock_guard lock(mu);
      live.emplace(pgid, start_ticks);
    }
    void ended(int pgid) noexcept override {
      std::lock_guard lock(mu);
      live.erase(pgid);
      ended_pids.push_back(pgid);
    }
  };
  auto heard = std::make_shared<Heard>();
  observe_child_groups(heard);
  auto waited = test::start_child(rt_, {.program = "sleep", .args = {"30"}});
  auto dropped = test::start_child(rt_, {.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(waited && dropped);
  EXPECT_FALSE(test::start_child(rt_, {.program = "vize-rt-no-such-program"}));
  const int waited_pid = waited->pid();
  const int dropped_pid = dropped->pid();
  {
    std::lock_guard lock(heard->mu);
    ASSERT_EQ(heard->live.size(), 2u);
    for (int pid : {waited_pid, dropped_pid}) {
      auto stat = read_proc_stat(pid);
      ASSERT_TRUE(stat);
      EXPECT_EQ(heard->live[pid], stat->start_ticks);
    }
  }
  waited->kill();
  ASSERT_TRUE(run_on(rt_, waited->wait()));
  { auto gone = std::move(*dropped); }
  EXPECT_TRUE(comes_true([&] {
    std::lock_guard lock(heard->mu);
    return heard->live.empty();
  }));
  observe_child_groups(nullptr);
  std::lock_guard lock(heard->mu);
  std::sort(heard->ended_pids.begin(), heard->ended_pids.end());
  std::vector<int> both{waited_pid, dropped_pid};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(heard->ended_pids, both) << "each reap heard once";
}

// Every child carries the observer's mark in its environment, and passes it
// on to what it starts; the command's own pairs cannot take it away.
TEST_F(ChildGroupsTest, EveryChildCarriesTheObserversMark) {
  struct Marking : ChildGroupObserver {
    std::optional<std::pair<std::string, std::string>> environment_mark() const override {
      return std::pair<std::string, std::string>("VIZE_RT_MARK", "run-1");
    }
    void started(int, std::uint64_t) noexcept override {}
    void ended(int) noexcept override {}
  };
  observe_child_groups(std::make_shared<Marking>());
  auto child = test::start_child(
      rt_, {.program = "/bin/sh",
            .args = {"-c", "sh -c 'echo $VIZE_RT_MARK $VIZE_RT_OTHER'"},
            .env = {{"VIZE_RT_MARK", "the command's"}, {"VIZE_RT_OTHER", "kept"}}});
  observe_child_groups(nullptr);
  ASSERT_TRUE(child) << child.error().message();
  child->take_stdin();
  std::string out;
  boost::system::error_code ec;
  auto from_child = child->take_stdout();
  asio::read(*from_child, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(out, "run-1 kept\n");
  ASSERT_TRUE(run_on(rt_, child->wait()));
}

// /proc/<pid>/stat's fields are counted from the last ')', since a program's
// name may hold spaces and parentheses of its own.
TEST_F(ChildGroupsTest, ReadsAProcessGroupAndStartTimeWhateverItsName) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vize-rt-stat-{}", ::getpid());
  std::filesystem::create_directories(dir);
  const auto odd = dir / "a) 1 2 (b";
  std::filesystem::copy_file("/bin/sleep", odd, std::filesystem::copy_options::overwrite_existing);
  auto child = test::start_child(rt_, {.program = odd.string(), .args = {"30"}});
  ASSERT_TRUE(child) << child.error().message();
  auto stat = read_proc_stat(child->pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pgid, child->pid()) << "a child leads a group of its own";
  EXPECT_NE(stat->state, 'Z');
  auto self = read_proc_stat(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_GE(stat->start_ticks, self->start_ticks) << "started after this test's process";
  child->kill();
  auto status = run_on(rt_, child->wait());
  ASSERT_TRUE(status && *status);
  EXPECT_FALSE(read_proc_stat(child->pid())) << "reaped: gone";
  EXPECT_FALSE(read_proc_stat(0));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace jov::rt
