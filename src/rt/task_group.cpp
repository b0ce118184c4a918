#include "rt/task_group.h"

#include "rt/timeout.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace jov::rt {

// The held tasks. An entry is made before its task starts (with an empty
// handle) and removed by the task itself as its last step, so a task that
// finishes before spawn() stored its handle never leaves a stale entry.
struct TaskGroup::State {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Task<void>> tasks;
  std::uint64_t next_id = 0;
  bool closed = false;  // stop() or abort() began: no more spawns
  FailureHook on_failure;

  // Any task still held, to wait on; an invalid handle when none is.
  Task<void> any() {
    std::lock_guard lock(mu);
    for (auto& [id, task] : tasks) {
      if (task.valid()) return task;
    }
    return {};
  }
};

TaskGroup::TaskGroup(boost::asio::any_io_executor ex, FailureHook on_failure)
    : ex_(std::move(ex)), stop_(ex_), st_(std::make_shared<State>()) {
  st_->on_failure = std::move(on_failure);
}

TaskGroup::~TaskGroup() { abort(); }

boost::asio::awaitable<void> TaskGroup::run_one(std::shared_ptr<State> st, std::uint64_t id, std::string name,
                                                boost::asio::awaitable<void> body) {
  std::optional<std::string> failure;
  try {
    co_await std::move(body);
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  FailureHook hook;
  {
    std::lock_guard lock(st->mu);
    st->tasks.erase(id);
    if (failure) hook = st->on_failure;
  }
  if (hook) hook(name, *failure);
}

bool TaskGroup::spawn(boost::asio::awaitable<void> body, std::string name) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(st_->mu);
    if (st_->closed) return false;
    id = st_->next_id++;
    st_->tasks.emplace(id, Task<void>{});
  }
  auto task = rt::spawn(ex_, run_one(st_, id, std::move(name), std::move(body)));
  std::lock_guard lock(st_->mu);
  if (auto it = st_->tasks.find(id); it != st_->tasks.end()) it->second = std::move(task);
  return true;
}

void TaskGroup::request_stop() { stop_.set(); }

bool TaskGroup::stop_requested() const { return stop_.is_set(); }

void TaskGroup::abort() {
  std::vector<Task<void>> held;
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
    for (auto& [id, task] : st_->tasks) {
      if (task.valid()) held.push_back(task);
    }
  }
  for (auto& task : held) task.abort();
}

boost::asio::awaitable<void> TaskGroup::idle() {
  // A task's entry goes before its handle reports the end, so after joining
  // one the map no longer holds it. An entry whose handle is not stored yet
  // belongs to a spawn() in progress; its handle appears right after.
  for (;;) {
    Task<void> task = st_->any();
    if (!task.valid()) {
      if (size() == 0) co_return;
      co_await rt::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    co_await task.join();
  }
}

boost::asio::awaitable<std::size_t> TaskGroup::stop(Duration grace, Duration abort_grace) {
  {
    std::lock_guard lock(st_->mu);
    st_->closed = true;
  }
  request_stop();
  auto ended = co_await timeout(grace, idle());
  if (!ended) {
    abort();
    (void)co_await timeout(abort_grace, idle());
  }
  co_return size();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(st_->mu);
  return st_->tasks.size();
}

}  // namespace jov::rt
