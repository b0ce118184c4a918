// Tasks: coroutines started on a runtime, with a handle to join or abort them.
//
//   auto task = rt::spawn(rt.executor(), session.run());
//   ...
//   auto outcome = co_await task.stop(grace);   // join within grace, else abort + 500 ms
//
// Every task runs on a strand of its own, so its handlers never run
// concurrently and cancellation can be delivered to it safely. abort() posts
// a terminal cancellation to that strand: the task's current (or next) wait
// throws boost::system::system_error(operation_aborted), which unwinds the
// coroutine; its outcome is then TaskErrc::aborted. A task that catches the
// cancellation and returns keeps its own result.
//
// An exception escaping the task becomes TaskErrc::failed with its text; no
// exception leaves spawn() or the handle.
//
// Task<T> is a handle: copies refer to one task; dropping every handle
// detaches the task (it keeps running). The outcome can be taken once; all
// members are thread-safe.
#pragma once

#include "rt/detail/wake.h"
#include "rt/time.h"
#include "rt/timeout.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace jov::rt {

enum class TaskErrc {
  aborted,    // ended by abort()
  failed,     // an exception escaped it (detail holds its text)
  timed_out,  // join_for: still running when the wait ended
  taken,      // the outcome was already taken by an earlier join
};

struct TaskError {
  TaskErrc code;
  std::string detail;
  std::string message() const;
};

namespace detail {

// A strand of its own for a new task on the context behind `ex`.
boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex);

TaskError classify_task_exception(std::exception_ptr e, bool abort_requested);

template <class T>
struct TaskState {
  using Outcome = std::expected<T, TaskError>;

  explicit TaskState(boost::asio::any_io_executor strand)
      : executor(std::move(strand)), done(std::make_shared<WakeState>(executor)) {}

  void finish(Outcome o) {
    {
      std::lock_guard lock(mu);
      outcome.emplace(std::move(o));
      finished = true;
    }
    cv.notify_all();
    done->latch();
  }

  Outcome take() {
    std::lock_guard lock(mu);
    if (!outcome) return std::unexpected(TaskError{TaskErrc::taken, {}});
    Outcome o(std::move(*outcome));
    outcome.reset();
    return o;
  }

  bool is_finished() {
    std::lock_guard lock(mu);
    return finished;
  }

  const boost::asio::any_io_executor executor;  // the task's strand
  const std::shared_ptr<WakeState> done;        // latched when the task ends
  boost::asio::cancellation_signal signal;      // emitted on the strand only
  std::atomic<bool> abort_requested{false};

  std::mutex mu;
  std::condition_variable cv;
  std::optional<Outcome> outcome;
  bool finished = false;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, boost::asio::awaitable<T> body) {
  std::optional<typename TaskState<T>::Outcome> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      out.emplace(co_await std::move(body));
    }
  } catch (...) {
    out.emplace(std::unexpected(classify_task_exception(std::current_exception(), st->abort_requested.load())));
  }
  st->finish(std::move(*out));
}

}  // namespace detail

template <class T>
class Task {
 public:
  using Outcome = std::expected<T, TaskError>;

  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const { return st_ != nullptr; }
  bool finished() const { return st_->is_finished(); }

  // Asks the task to stop; returns at once. Harmless once it has ended.
  void abort() const {
    st_->abort_requested = true;
    boost::asio::post(st_->executor, [st = st_] {
      if (!st->is_finished()) st->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  // Waits until the task ends and takes its outcome.
  boost::asio::awaitable<Outcome> join() const {
    co_await st_->done->async_wait(boost::asio::use_awaitable);
    co_return st_->take();
  }

  // Like join(), but gives up after `d` with TaskErrc::timed_out (the task
  // keeps running and can be joined again).
  boost::asio::awaitable<Outcome> join_for(Duration d) const {
    auto ended = co_await timeout(d, st_->done->async_wait(boost::asio::use_awaitable));
    if (!ended) co_return std::unexpected(TaskError{TaskErrc::timed_out, {}});
    co_return st_->take();
  }

  // Shutdown helper: join within `grace`; otherwise abort and wait
  // `abort_grace` more for it to end.
  boost::asio::awaitable<Outcome> stop(Duration grace, Duration abort_grace = std::chrono::milliseconds(500)) const {
    auto r = co_await join_for(grace);
    if (r || r.error().code != TaskErrc::timed_out) co_return r;
    abort();
    co_return co_await join_for(abort_grace);
  }

  // Blocks the calling thread until the task ends. Never call it from a
  // thread of the task's own runtime.
  Outcome wait_blocking() const {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->finished; });
    lock.unlock();
    return st_->take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `body` as a task on a new strand of `ex`'s context.
template <class T>
Task<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  auto st = std::make_shared<detail::TaskState<T>>(detail::make_task_strand(ex));
  // The completion handler keeps the state (and so the signal whose slot
  // co_spawn uses until it completes) alive to the very end.
  boost::asio::co_spawn(st->executor, detail::run_task(st, std::move(body)),
                        boost::asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr) {}));
  return Task<T>(std::move(st));
}

// Runs `body` as a task and blocks the calling thread until it ends. For
// main() and tests; never from a runtime thread.
template <class T>
std::expected<T, TaskError> block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  return spawn(ex, std::move(body)).wait_blocking();
}

}  // namespace jov::rt
