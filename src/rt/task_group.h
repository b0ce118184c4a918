// TaskGroup: the owner of a set of background tasks.
//
//   rt::TaskGroup tasks(executor);
//   tasks.spawn(read_frames(...));
//   tasks.spawn(drain_stderr(...));
//   ...
//   co_await tasks.stop(grace);   // ask, wait `grace`, then abort the rest
//
// Every task spawned into a group ends before (or when) the group stops:
// stop() first sets the group's stop request (tasks that watch
// stop_requested() / stopping() wind down on their own), waits up to `grace`
// for every task to end, then aborts the rest (rt::Task::abort, a terminal
// cancellation at the task's current or next wait) and waits `abort_grace`
// more. A task that swallows even the abort is reported in the count stop()
// returns; nothing else can end a coroutine from outside.
//
// Destroying the group aborts every task still held without waiting (the way
// a worker handle's destructor stops its worker); owners that can wait call
// stop() first.
//
// Finished tasks leave the group at once, so a long-lived group (one per
// coordinator, one per session) holds only what still runs. An exception
// escaping a task is reported through the group's failure hook (default:
// ignored) and ends only that task.
//
// Thread-safety: every member may be called from any thread. spawn() after
// stop() began does not start the task and returns false.
#pragma once

#include "rt/notify.h"
#include "rt/task.h"
#include "rt/time.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace jov::rt {

class TaskGroup {
 public:
  // Called with the name given to spawn() and the failure's text.
  using FailureHook = std::function<void(const std::string& name, const std::string& what)>;

  explicit TaskGroup(boost::asio::any_io_executor ex, FailureHook on_failure = {});
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts `body` as a task owned by the group. Returns false (and drops the
  // body unstarted) once stop() or abort() has begun.
  bool spawn(boost::asio::awaitable<void> body, std::string name = {});

  // The soft stop request: set by stop() and request_stop(), never cleared.
  void request_stop();
  bool stop_requested() const;
  // Completes once the stop request is set; for a task to select on.
  boost::asio::awaitable<void> stopping() const { return stop_.wait(); }

  // Hard cancel of every task held now; refuses later spawns. Returns at once.
  void abort();

  // Request, wait up to `grace` for every task, abort the rest and wait up to
  // `abort_grace` for them. Returns how many tasks were still running at the
  // end (0 unless a task ignores its abort). Safe to call more than once.
  boost::asio::awaitable<std::size_t> stop(Duration grace, Duration abort_grace = std::chrono::milliseconds(500));

  // Waits until the group holds no task (it may hold none already).
  boost::asio::awaitable<void> idle();

  std::size_t size() const;

 private:
  struct State;
  static boost::asio::awaitable<void> run_one(std::shared_ptr<State> st, std::uint64_t id, std::string name,
                                              boost::asio::awaitable<void> body);

  boost::asio::any_io_executor ex_;
  Event stop_;
  std::shared_ptr<State> st_;
};

}  // namespace jov::rt
