// The record of agent process groups in the data directory, and what a start
// ends of the groups a killed run left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <string>
#include <thread>

#include "rt/proc_stat.h"
#include "server/daemon/agent_groups.h"
#include "temp_dir.h"

extern char** environ;

namespace jov::server::daemon {
namespace {

using testing::TempDir;

// True once `done` holds; false after a generous bound (a failure's deadline).
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether a SIGKILL was ever sent to `pid`: it is gone or a zombie, or one
// is pending (SIGKILL cannot be blocked, so once sent it is either pending
// or has ended the process).
bool was_killed(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return true;
  std::string line;
  const unsigned long long kill_bit = 1ULL << (SIGKILL - 1);
  while (std::getline(in, line)) {
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return true;
    if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
        (std::stoull(line.substr(7), nullptr, 16) & kill_bit) != 0) {
      return true;
    }
  }
  return false;
}

bool gone(int pid) {
  auto stat = rt::read_proc_stat(pid);
  return !stat || stat->state == 'Z';
}

// The mark of the run the tests' records stand for, and the environment
// entry its children carry.
constexpr const char* kMark = "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5";
const std::string kMarkEntry = std::string("JOV_AGENT_RUN=") + kMark;

// A process group as an agent leaves one: a shell leading a group of its
// own with a helper it started in the background; the leader then either
// echoes its input (`cat`) or ends, leaving the helper alone in the group.
// The helper is a shell that names itself once started and then waits for
// a line that never comes. A marked group is one of the run's: its
// processes carry the run's mark in their environment; an unmarked one is
// anyone else's. The group is made whole before anyone looks at it, as a
// killed run leaves it: each process has finished its exec (until the
// exec is complete, /proc/<pid>/environ reads as empty, and the process
// could not be told from an unmarked one), the helper since it has spoken,
// the leader that stays since it has answered a line.
class Group {
 public:
  explicit Group(bool leader_stays, bool marked = true) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    if (marked) env_text.push_back(kMarkEntry);
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    int out[2];
    int in[2];
    int held[2];  // the helper's input: never written, closed by the destructor
    if (::pipe(out) != 0 || ::pipe(in) != 0 || ::pipe(held) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, held[0], 3);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // The helper's `$$` is its own pid, told by the helper itself: it has
    // exec'd by then (the leader's `$!` is known as soon as it forks).
    const char* script = leader_stays ? "sh -c 'echo $$; read line' <&3 & exec cat"
                                      : "sh -c 'echo $$; read line' <&3 &";
    const char* argv[] = {"sh", "-c", script, nullptr};
    if (::posix_spawn(&leader_, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), env.data()) != 0) {
      throw std::runtime_error("posix_spawn");
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(in[0]);
    ::close(held[0]);
    out_ = out[0];
    in_ = in[1];
    held_ = held[1];
    member_ = std::stoi(read_line());
    if (leader_stays) {
      if (!answers()) throw std::runtime_error("the leader does not answer");
    } else {
      ::waitpid(leader_, nullptr, 0);
      reaped_ = true;
    }
    auto stat = rt::read_proc_stat(leader_stays ? leader_ : member_);
    if (!stat) throw std::runtime_error("no stat");
    // A leader that is gone started no later than what it left.
    start_ = stat->start_ticks;
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() {
    ::kill(-leader_, SIGKILL);
    if (!reaped_) ::waitpid(leader_, nullptr, 0);
    ::close(out_);
    ::close(in_);
    ::close(held_);
  }

  int leader() const { return leader_; }
  int member() const { return member_; }
  std::uint64_t start() const { return start_; }

  // The leader answers a line: it was not killed.
  bool answers() {
    if (::write(in_, "ping\n", 5) != 5) return false;
    return read_line() == "ping";
  }
  // Reaps the leader, once it ends.
  void reap() {
    if (!reaped_) ::waitpid(leader_, nullptr, 0);
    reaped_ = true;
  }

 private:
  std::string read_line() {
    std::string line;
    char c = 0;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t leader_ = -1;
  int member_ = -1;
  int out_ = -1;
  int in_ = -1;
  int held_ = -1;
  bool reaped_ = false;
  std::uint64_t start_ = 0;
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string record(const std::string& boot, int pgid, std::uint64_t start) {
  return agent_groups_text(boot, kMark, {{pgid, start}});
}

TEST(AgentGroupRecordTest, KeepsTheGroupsOfTheChildrenAliveNow) {
  TempDir dir;
  dir.write("agent-groups", "left by the last run\n");
  auto kept = AgentGroupRecord::start(dir.path());
  const std::string boot = rt::boot_id().value();
  // Every child is given the run's mark, new at each start.
  const auto mark = kept->environment_mark();
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->first, "JOV_AGENT_RUN");
  EXPECT_EQ(mark->second.size(), 32u);
  EXPECT_NE(AgentGroupRecord::start(TempDir().path())->environment_mark(), mark);
  const std::string head = "vize agent groups\nboot " + boot + "\nmark " + mark->second + "\n";
  EXPECT_EQ(dir.read("agent-groups"), head);
  // A start returns once its group is on disk.
  kept->started(4242, 17);
  EXPECT_EQ(dir.read("agent-groups"), head + "4242 17\n");
  kept->started(77, 5);
  EXPECT_EQ(dir.read("agent-groups"), head + "77 5\n4242 17\n");
  // A reap is written soon after.
  kept->ended(4242);
  kept->ended(9);  // never recorded
  EXPECT_TRUE(eventually([&] { return dir.read("agent-groups") == head + "77 5\n"; })) << dir.read("agent-groups");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "agent-groups.tmp"));
}

// Runs `body` on a thread with a working directory of its own, `dir`
// (unshare(CLONE_FS)), which the threads it starts share; waits for it.
template <class F>
void in_directory(const std::filesystem::path& dir, F body) {
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_FS), 0) << std::strerror(errno);
    ASSERT_EQ(::chdir(dir.c_str()), 0) << std::strerror(errno);
    body();
  }).join();
}

// Starts and reaps come from spawning and runtime threads, many at once:
// none of them writes the file, the record's writer does, and the last
// change is on disk once the record is stopped (the daemon's end). A start
// still returns only once its group is on disk; after the stop, nothing
// waits or is written. The record is named by a relative path, which the
// writer resolves in the directory the record was started in and the
// threads that change it in another: what they wrote would land there.
TEST(AgentGroupRecordTest, TheRecordIsWrittenByItsOwnWriterNeverByTheThreadsThatChangeIt) {
  TempDir writers, changers;
  for (const TempDir* side : {&writers, &changers}) std::filesystem::create_directory(side->path() / "data");
  const auto file = writers.path() / "data" / "agent-groups";
  std::shared_ptr<AgentGroupRecord> kept;
  in_directory(writers.path(), [&] { kept = AgentGroupRecord::start("data"); });
  ASSERT_TRUE(kept);
  const std::string head = "vize agent groups\nboot " + rt::boot_id().value() + "\nmark " +
                           kept->environment_mark()->second + "\n";
  EXPECT_EQ(read_text(file), head);
  constexpr int kThreads = 8;
  constexpr int kGroups = 50;  // per thread
  std::vector<int> not_on_disk(kThreads);
  ::testing::internal::CaptureStderr();
  in_directory(changers.path(), [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int g = 0; g < kGroups; ++g) {
          const int pgid = 1000 + t * kGroups + g;
          kept->started(pgid, 7);
          // Its own line is there, whatever the other threads did meanwhile.
          if (read_text(file).find("\n" + std::to_string(pgid) + " 7\n") == std::string::npos) ++not_on_disk[t];
          if (g % 2 == 0) kept->ended(pgid);
        }
      });
    }
    for (auto& t : threads) t.join();
  });
  kept->stop();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(not_on_disk[t], 0) << "thread " << t << ": starts that returned before their group was on disk";
  }
  EXPECT_TRUE(std::filesystem::is_empty(changers.path() / "data")) << "a thread that changed the record wrote it";
  std::string want = head;
  for (int pgid = 1000; pgid < 1000 + kThreads * kGroups; ++pgid) {
    if ((pgid - 1000) % kGroups % 2 == 1) want += std::to_string(pgid) + " 7\n";
  }
  EXPECT_EQ(read_text(file), want) << "the last change is on disk once stopped";
  kept->started(5, 1);
  kept->ended(1001);
  EXPECT_EQ(read_text(file), want) << "nothing is written once stopped";
}

// A reap returns at once and leaves its write to the writer; one made just
// before the daemon's end is written by the stop, in the writer's last
// write, before the stop (or the record's destruction) returns. Repeated:
// the reap and the stop follow each other on one thread, and in most rounds
// the writer has not yet woken for the reap when the stop comes.
TEST(AgentGroupRecordTest, AReapJustBeforeTheStopIsOnDiskOnceStopped) {
  TempDir dir;
  constexpr int kRounds = 100;
  int unwritten = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto kept = AgentGroupRecord::start(dir.path());
    const std::string head = "vize agent groups\nboot " + rt::boot_id().value() + "\nmark " +
                             kept->environment_mark()->second + "\n";
    kept->started(31, 3);
    kept->started(32, 4);
    kept->ended(31);
    if (round % 2 == 0) {
      kept->stop();
    } else {
      kept.reset();  // the last owner: its destructor stops the writer
    }
    if (dir.read("agent-groups") != head + "32 4\n") ++unwritten;
  }
  EXPECT_EQ(unwritten, 0) << "rounds, of " << kRounds << ", whose last reap was not on disk once the record stopped";
}

// Whatever stands at the temporary name is replaced: a FIFO there would
// hold the write's open until a reader came.
TEST(AgentGroupRecordTest, AFifoAtTheTemporaryNameIsReplaced) {
  TempDir dir;
  const auto tmp = dir.path() / "agent-groups.tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  std::atomic<bool> started{false};
  std::thread starting([&] {
    auto kept = AgentGroupRecord::start(dir.path());
    kept->started(31, 3);
    started = true;
  });
  const bool in_time = eventually([&] { return started.load(); });
  if (!in_time) {
    // Let the write through, to end the test.
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_TRUE(eventually([&] { return started.load(); }));
    if (fd >= 0) ::close(fd);
  }
  starting.join();
  EXPECT_TRUE(in_time) << "the record's start waited on a FIFO";
  EXPECT_TRUE(dir.read("agent-groups").ends_with("\n31 3\n")) << dir.read("agent-groups");
}

// Only the run's own processes are ended: a recorded group id that the
// kernel has given to someone else's group since (whose leader may have
// ended too, as a double-forked daemon leaves its group) names processes
// without the run's mark.
TEST(PreviousRunAgentsTest, EndsWhatIsLeftInTheRecordedGroupsAndNeverAnotherOnes) {
  const std::string boot = rt::boot_id().value();
  struct Case {
    const char* name;
    bool leader_stays;
    bool marked;
    std::uint64_t start_shift;  // added to the leader's start time in the record
    bool other_boot;
    std::size_t ended;
  };
  const Case cases[] = {
      {"a live leader and its helper", true, true, 0, false, 2},
      {"a helper whose leader has ended", false, true, 0, false, 1},
      {"the leader's pid with another start time", true, true, 1, false, 0},
      {"a leader's pid, and the group, recorded at another boot", true, true, 0, true, 0},
      {"the group's id given to another's group whose leader has ended", false, false, 0, false, 0},
      {"the group's id given to another's group whose leader lives", true, false, 0, false, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Group group(c.leader_stays, c.marked);
    dir.write("agent-groups", record(c.other_boot ? "another-boot" : boot, group.leader(), group.start() + c.start_shift));
    const auto found = end_previous_run_agents(dir.path());
    EXPECT_EQ(found.groups, 1u) << c.name;
    EXPECT_FALSE(found.ignored) << c.name;
    // Asserted: the reap below would wait for ever for a leader left alive.
    ASSERT_EQ(found.ended, c.ended) << c.name;
    if (c.ended > 0) {
      group.reap();
      EXPECT_TRUE(eventually([&] { return gone(group.member()); })) << c.name << ": the helper lives";
      EXPECT_EQ(found.note(), "ended " + std::to_string(c.ended) + (c.ended == 1 ? " process" : " processes") +
                                  " an earlier run left in its agents' process groups (1 group recorded)")
          << c.name;
    } else {
      if (c.leader_stays) {
        EXPECT_FALSE(was_killed(group.leader())) << c.name;
        EXPECT_TRUE(group.answers()) << c.name;
      }
      EXPECT_FALSE(was_killed(group.member())) << c.name;
      EXPECT_EQ(found.note(), std::nullopt) << c.name;
    }
  }
}

TEST(PreviousRunAgentsTest, AMissingOrCorruptRecordEndsNothingAndSaysWhy) {
  const std::string boot = rt::boot_id().value();
  Group group(true);
  const std::string live = std::to_string(group.leader()) + " " + std::to_string(group.start()) + "\n";
  const std::string head = "vize agent groups\nboot " + boot + "\nmark " + kMark + "\n";
  struct Case {
    std::optional<std::string> text;  // nullopt: no file
    std::string why;                  // empty: nothing to say
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", "it is cut short"},
      {"vize agent groups\n", "it is cut short"},
      {"vize agent groups\nboot " + boot + "\n", "it is cut short"},
      {"not a record\nboot " + boot + "\n" + live, "it does not start with \"vize agent groups\""},
      {"vize agent groups\nboot\n" + live, "line 2 is not \"boot {id}\""},
      // As an earlier version wrote it, with no mark: nothing is the run's for sure.
      {"vize agent groups\nboot " + boot + "\n" + live, "line 3 is not \"mark {id}\""},
      {"vize agent groups\nboot " + boot + "\nmark \n" + live, "line 3 is not \"mark {id}\""},
      {head + live + "12 x\n", "line 5 is not \"{pgid} {start ticks}\""},
      {head + live + "-3 1\n", "line 5 is not \"{pgid} {start ticks}\""},
      {head + live + "12 34", "line 5 is cut short"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.text) dir.write("agent-groups", *c.text);
    const auto found = end_previous_run_agents(dir.path());
    EXPECT_EQ(found.ended, 0u) << c.why;
    if (c.why.empty()) {
      EXPECT_FALSE(found.ignored);
      EXPECT_EQ(found.note(), std::nullopt);
    } else {
      EXPECT_EQ(found.note(), "warning: " + (dir.path() / "agent-groups").string() +
                                  " is not a record of agent process groups: " + c.why +
                                  "; no process an earlier run left is ended");
    }
  }
  // What is not a regular file of a bounded size is never read: a FIFO
  // would hold the start, a device or a huge file would fill the memory.
  // The start says so in one warning, its note: this run's record replaces
  // the thing, quietly, or cannot (a directory), which the note says too.
  struct Odd {
    std::string why;
    std::function<void(const std::filesystem::path&)> make;
    std::string also;  // what the note adds
  };
  const std::string unrecorded = ", and this run's agents' process groups cannot be recorded there";
  const Odd odd[] = {
      {"Is a directory", [](const auto& at) { std::filesystem::create_directory(at); }, unrecorded},
      {"not a regular file", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, ""},
      {"a symbolic link", [](const auto& at) { std::filesystem::create_symlink("/dev/zero", at); }, ""},
      {"larger than 1048576 bytes",
       [](const auto& at) {
         std::ofstream(at) << "vize agent groups\n";
         std::filesystem::resize_file(at, 100'000'000);
       },
       ""},
  };
  for (const auto& c : odd) {
    TempDir dir;
    c.make(dir.path() / "agent-groups");
    ::testing::internal::CaptureStderr();
    const auto found = end_previous_run_agents(dir.path());
    auto record = AgentGroupRecord::start(dir.path());
    record->started(31, 3);
    record->ended(31);
    record->stop();
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(found.ended, 0u) << c.why;
    EXPECT_EQ(found.note(), "warning: cannot read " + (dir.path() / "agent-groups").string() + " (" + c.why +
                                "); no process an earlier run left is ended" + c.also);
    EXPECT_EQ(logged, "") << c.why << ": warned of more than once";
  }
  EXPECT_FALSE(was_killed(group.leader()));
  EXPECT_FALSE(was_killed(group.member()));
  EXPECT_TRUE(group.answers());
}

}  // namespace
}  // namespace jov::server::daemon
