// BlockingPool: threads for work that blocks (file-system walks and the like),
// kept off the runtime's threads.
//
//   auto bytes = co_await rt.blocking().run([dir] { return walk(dir); });
//
// run() queues the function on the pool and completes with its result on the
// caller's executor; an exception thrown by the function is rethrown there.
// Cancelling the caller stops the wait (operation_aborted), not the function:
// it runs to its end and its result is dropped. A function still queued when
// the pool stops never runs; its caller sees operation_aborted at stop().
//
// post() queues a function nobody waits for; one still queued when the pool
// stops is destroyed unrun (its destructor says so to whoever needs to know).
// One that throws is reported on stderr; the thread goes on. A function
// handed to a stopped pool, by either, is settled the same way at once.
//
// run_to_end() is run() for a function that borrows the caller's data (a
// request's body, say): cancellation does not end the wait, so the caller's
// frame, and what it owns, stays until the function has returned; the
// caller then sees the cancellation (operation_aborted) or the result.
//
// Threads: the pool owns its threads and its queue (one mutex guards the
// queue and the stopped flag; functions run and are destroyed outside it).
// run(), post() and stop() may be called from any thread; join() and the
// destructor (which stops, then joins) wait for running functions and must
// not be called from one of the pool's threads.
#pragma once

#include "rt/detail/wake.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace jov::rt {

namespace detail {

template <class R>
struct BlockingResult {
  explicit BlockingResult(const boost::asio::any_io_executor& ex) : done(std::make_shared<WakeState>(ex)) {}
  const std::shared_ptr<WakeState> done;  // latched once value or error is set
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

// The function object queued on the pool. If it is destroyed without having
// run (the pool stopped), its caller is released with operation_aborted.
template <class F, class R>
class BlockingJob {
 public:
  BlockingJob(std::shared_ptr<BlockingResult<R>> out, F fn) : out_(std::move(out)), fn_(std::move(fn)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) = delete;
  ~BlockingJob() {
    if (out_) {
      out_->error = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
      out_->done->latch();
    }
  }

  void operator()() {
    auto out = std::move(out_);
    try {
      if constexpr (std::is_void_v<R>) {
        fn_();
        out->value.emplace();
      } else {
        out->value.emplace(fn_());
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    out->done->latch();
  }

 private:
  std::shared_ptr<BlockingResult<R>> out_;
  F fn_;
};

}  // namespace detail

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool();  // stops and joins

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
    return start(std::move(fn), true);
  }
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_to_end(F fn) {
    return start(std::move(fn), false);
  }

  template <class F>
  void post(F fn) {
    enqueue(Job(std::move(fn)));
  }

  // How many threads the pool runs.
  std::size_t threads() const noexcept { return threads_.size(); }

  // Takes no more functions and destroys the queued ones unrun (their
  // callers see operation_aborted); running ones finish. Idempotent.
  void stop();
  // Waits for the threads to end (after stop()). Idempotent.
  void join();

 private:
  using Job = std::move_only_function<void()>;

  // Queues `job`, or destroys it unrun when the pool has stopped.
  void enqueue(Job job);
  void work();

  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> start(F fn, bool cancellable) {
    using R = std::invoke_result_t<F&>;
    auto out = std::make_shared<detail::BlockingResult<R>>(co_await boost::asio::this_coro::executor);
    enqueue(Job(detail::BlockingJob<F, R>(out, std::move(fn))));
    if (cancellable) {
      co_await out->done->async_wait(boost::asio::use_awaitable);
    } else {
      // An empty slot: nothing can cancel this wait.
      co_await out->done->async_wait(
          boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
    }
    if (out->error) std::rethrow_exception(out->error);
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return std::move(*out->value);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;  // a job queued, or the pool stopped
  std::deque<Job> queue_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace jov::rt
