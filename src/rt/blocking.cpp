#include "rt/blocking.h"

#include <fmt/format.h>

#include <cstdio>

namespace jov::rt {

BlockingPool::BlockingPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // Destroyed here, outside the lock: a run() job's destructor releases its
  // caller with operation_aborted.
  dropped.clear();
}

void BlockingPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void BlockingPool::enqueue(Job job) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  // Stopped: `job` is destroyed unrun as it goes out of scope.
}

void BlockingPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      fmt::print(stderr, "rt: a blocking function threw: {}\n", e.what());
    } catch (...) {
      fmt::print(stderr, "rt: a blocking function threw an unknown exception\n");
    }
  }
}

}  // namespace jov::rt
