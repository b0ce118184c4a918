// The runtime's size: the CPUs this process may run on, not the machine's.
#include "rt/runtime.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace jov::rt {
namespace {

// The CPUs the calling thread may run on now.
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Runs `body` on a new thread pinned to `cpus` (its threads inherit the mask).
template <class Body>
void on_cpus(const std::vector<int>& cpus, Body body) {
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
    body();
  });
  pinned.join();
}

TEST(RuntimeSizeTest, ARuntimeAndItsPoolTakeOneThreadPerCpuTheProcessMayRunOn) {
  const std::vector<int> cpus = allowed_cpus();
  ASSERT_FALSE(cpus.empty());
  // One CPU, then two when there are two, then all that are allowed.
  std::vector<std::size_t> sizes = {1};
  if (cpus.size() > 2) sizes.push_back(2);
  sizes.push_back(cpus.size());
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    on_cpus(std::vector<int>(cpus.begin(), cpus.begin() + static_cast<std::ptrdiff_t>(n)), [n] {
      EXPECT_EQ(available_cpus(), n);
      Runtime rt;
      EXPECT_EQ(rt.thread_count(), n);
      EXPECT_EQ(rt.blocking().threads(), n);
      Runtime sized(3, 2);
      EXPECT_EQ(sized.thread_count(), 3u) << "a size given is kept";
      EXPECT_EQ(sized.blocking().threads(), 2u);
    });
  }
}

}  // namespace
}  // namespace jov::rt
