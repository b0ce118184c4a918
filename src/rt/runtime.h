// Runtime: the daemon's multi-threaded scheduler and its blocking pool.
//
// One io_context run by N threads (default: one per CPU the process may run
// on, `available_cpus`). Work is
// started with rt::spawn(runtime.executor(), ...) (rt/task.h); blocking calls
// go to blocking() (rt/blocking.h). The context is kept running until stop(),
// even when every task is parked.
//
// Lifetime: destroying the Runtime with work pending is safe. It stops and
// joins its threads and its blocking pool, takes back the child starts
// still in flight (rt::take_back_child_starts: the spawning threads, which
// outlive every runtime, touch its context no more; a child started for a
// task of its own is killed and reaped), destroys whatever is still pending
// (queued handlers and parked coroutines are freed without being resumed;
// their destructors run, and a Child among them is killed), then reaps the
// children killed by dropped rt::Child objects that are not reaped yet,
// waiting up to kLastReap for them to end: their late reaps on the executor
// will not run any more.
//
// Threads: executor(), context(), blocking() and stop() are thread-safe;
// join() and the destructor must not run on one of the runtime's own threads.
// A handler that throws is reported on stderr and the thread keeps running.
#pragma once

#include "rt/blocking.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

namespace jov::rt {

// The CPUs the calling thread may run on (its affinity mask, which a
// process's threads inherit: `taskset`, a container's cpuset), at least 1;
// the machine's count when the mask cannot be read. Thread-safe.
std::size_t available_cpus();

class Runtime {
 public:
  // The longest the destructor waits for killed children to end.
  static constexpr std::chrono::milliseconds kLastReap{2000};

  // 0 picks available_cpus() for either.
  explicit Runtime(std::size_t threads = 0, std::size_t blocking_threads = 0);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  boost::asio::io_context::executor_type executor() noexcept { return ctx_->get_executor(); }
  boost::asio::io_context& context() noexcept { return *ctx_; }
  BlockingPool& blocking() noexcept { return blocking_; }
  std::size_t thread_count() const noexcept { return threads_.size(); }

  // Makes every thread return as soon as its current handler ends.
  void stop();
  // Waits for the threads to return (after stop()). Idempotent.
  void join();

 private:
  void run_thread();

  std::optional<boost::asio::io_context> ctx_;  // destroyed first thing after the threads joined
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;  // declared last: stopped and joined first
};

}  // namespace jov::rt
