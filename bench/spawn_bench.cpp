// The cost of one child start against the starting process's size.
//
//   build/release/bench/spawn_bench [starts] [MiB ...]     (default: 200 starts at 12 and 1024 MiB)
//
// For each size, the program first holds that much memory of its own,
// written page by page (4 KiB pages, as a daemon's heap is), then times
// `starts` starts of /bin/true, one after another: the time from the call
// to the start's completion (the child has exec'd), and the page faults the
// program itself took over the start. Reference in the same run, at the
// same sizes: a start as a plain fork() and execve() makes it (the parent
// waits for the exec on a close-on-exec pipe), whose page tables are copied
// and whose pages turn copy-on-write. The child is reaped outside the timed
// part. Prints one line per size and the ratio of the largest size to the
// smallest for both.
#include "rt/process.h"
#include "rt/runtime.h"
#include "rt/task.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50_us = 0;
  double p90_us = 0;
  double faults = 0;  // per start, in the starting process
};

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

Figures summarize(std::vector<double> us, long faults) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10], static_cast<double>(faults) / static_cast<double>(us.size())};
}

// Starts through the runtime: what the daemon does.
Figures runtime_starts(jov::rt::Runtime& rt, int starts) {
  std::vector<double> us;
  long faults = 0;
  for (int i = 0; i < starts; ++i) {
    const long f0 = minor_faults();
    const auto t0 = Clock::now();
    auto child = jov::rt::block_on(rt.executor(), jov::rt::Child::spawn(rt.executor(), {.program = "/bin/true"}));
    const auto t1 = Clock::now();
    faults += minor_faults() - f0;
    if (!child || !*child) {
      std::fprintf(stderr, "start failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    (void)jov::rt::block_on(rt.executor(), (*child)->wait());
  }
  return summarize(std::move(us), faults);
}

// The reference: fork, exec, and the parent waiting for the exec.
Figures fork_starts(int starts) {
  std::vector<double> us;
  long faults = 0;
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (int i = 0; i < starts; ++i) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) std::exit(1);
    const long f0 = minor_faults();
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    ::close(report[1]);
    char byte = 0;
    while (::read(report[0], &byte, 1) < 0) {
    }
    const auto t1 = Clock::now();
    faults += minor_faults() - f0;
    ::close(report[0]);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    ::waitpid(pid, nullptr, 0);
  }
  return summarize(std::move(us), faults);
}

}  // namespace

int main(int argc, char** argv) {
  int starts = 200;
  std::vector<std::size_t> sizes_mib;
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::printf("usage: spawn_bench [starts] [MiB ...]   (default: 200 starts at 12 and 1024 MiB)\n");
    return 0;
  }
  if (argc > 1) starts = std::max(1, std::atoi(argv[1]));
  for (int i = 2; i < argc; ++i) sizes_mib.push_back(static_cast<std::size_t>(std::atoll(argv[i])));
  if (sizes_mib.empty()) sizes_mib = {12, 1024};

  jov::rt::Runtime rt(2, 1);
  std::vector<std::pair<Figures, Figures>> rows;
  for (std::size_t mib : sizes_mib) {
    const std::size_t bytes = mib << 20;
    void* held = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (held == MAP_FAILED) {
      std::fprintf(stderr, "cannot hold %zu MiB\n", mib);
      return 1;
    }
    (void)::madvise(held, bytes, MADV_NOHUGEPAGE);
    std::memset(held, 1, bytes);
    (void)runtime_starts(rt, 5);  // the spawning threads and their stacks made
    const Figures clone = runtime_starts(rt, starts);
    const Figures fork = fork_starts(starts);
    std::printf("%6zu MiB held: start p50 %8.1f us, p90 %8.1f us, %8.1f faults | fork reference p50 %8.1f us, p90 %8.1f us, %8.1f faults\n",
                mib, clone.p50_us, clone.p90_us, clone.faults, fork.p50_us, fork.p90_us, fork.faults);
    std::fflush(stdout);
    rows.emplace_back(clone, fork);
    ::munmap(held, bytes);
  }
  if (rows.size() > 1) {
    std::printf("largest over smallest, p50: start %.2fx, fork reference %.2fx\n",
                rows.back().first.p50_us / rows.front().first.p50_us,
                rows.back().second.p50_us / rows.front().second.p50_us);
  }
  return 0;
}
