/*
 * Runs one io_context on a fixed set of threads, each looping on run() so that a throwing handler
 * is logged and the thread carries on. The work guard keeps run() from returning while idle. The
 * destructor tears down in a strict order: threads, blocking pool, child starts, context, then the
 * last reap of killed children.
 */
#include "rt/runtime.h"

#include "rt/process.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>

namespace jov::rt {

namespace {
std::size_t default_threads(std::size_t wanted) { return wanted != 0 ? wanted : available_cpus(); }
}  // namespace

std::size_t available_cpus() {
  // The kernel refuses a mask smaller than its own (EINVAL): grow it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = sched_getaffinity(0, size, set);
    // errno is saved before CPU_FREE can change it.
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(1, count);
    if (err != EINVAL) break;
  }
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t threads, std::size_t blocking_threads)
    : ctx_(std::in_place, static_cast<int>(default_threads(threads))),
      work_(boost::asio::make_work_guard(*ctx_)),
      blocking_(default_threads(blocking_threads)) {
  const std::size_t n = default_threads(threads);
  threads_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run_thread(); });
}

Runtime::~Runtime() {
  stop();
  join();
  blocking_.stop();
  blocking_.join();
  // Before the context goes: a start that completes from now on wakes nobody here.
  take_back_child_starts(*ctx_);
  work_.reset();
  // Destroying the context frees pending handlers, and a Child among them is killed, so the reap
  // must come after.
  ctx_.reset();
  reap_killed_children(kLastReap);
}

void Runtime::stop() { ctx_->stop(); }

void Runtime::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void Runtime::run_thread() {
  for (;;) {
    try {
      ctx_->run();
      return;
    } catch (const std::exception& e) {
      fmt::print(stderr, "rt: a handler threw: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "rt: a handler threw an unknown exception\n");
    }
  }
}

}  // namespace jov::rt
