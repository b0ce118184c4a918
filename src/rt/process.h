// Child processes with piped standard streams.
//
//   auto child = co_await rt::Child::spawn(ex, {.program = "codex", .args = {"app-server", "--stdio"}});
//   if (!child) return fail(child.error().message());   // e.g. "No such file or directory"
//   auto out = rt::LineReader(*child->take_stdout(), 4 << 20);   // rt/lines.h
//
// Starting (Child::spawn):
// - The program is run directly, never through a shell; the text is not
//   split. A name without a slash is looked up on PATH (the PATH given in
//   Command::env if any, else the daemon's), as execvp does.
// - Command::env pairs are added to the inherited environment in order; a
//   later pair replaces an earlier or inherited variable of the same name.
//   The observer's mark (observe_child_groups, below) is added last.
// - Standard input, output and error are pipes whose parent ends the Child
//   holds until taken.
// - In the child, before exec: every signal disposition is back to default
//   (the daemon ignores SIGPIPE), the signal mask is empty, every file
//   descriptor except the three standard streams is closed, and the child
//   leads a process group of its own (its id is the child's pid), which
//   whatever it starts joins unless it leaves on purpose.
// - The child is sent SIGKILL when the daemon ends, however it ends (kill -9
//   included): every child is cloned by one of a few threads that live as
//   long as the daemon, because a parent-death signal follows the thread
//   that made the child, not the process. What the child started is not
//   signalled then; the daemon's next start ends it (observe_child_groups,
//   below, and rt/leftover_groups.h).
// - The start's cost does not grow with the daemon's size: the child shares
//   the daemon's memory until its exec (a vfork-style clone), so no page
//   table is copied. spawn() completes on the caller's executor once the
//   child has exec'd and the observer of child groups (below) has heard of
//   it; no thread of the caller's waits meanwhile, and starts wait for one
//   another only for a free spawning thread.
// - A start belongs to the execution context it was awaited on: once that
//   context is closed to starts (take_back_child_starts, which a Runtime's
//   destructor calls), no spawning thread touches it again. A start still
//   queued then is not made; one under way ends on its spawning thread,
//   and the child it made for nobody is killed and reaped.
// - A start failure returns the operating system's error (its message() is the
//   system's text) and leaves no process behind.
//
// Ownership: a Child owns its process and the process group it leads.
// kill() sends SIGKILL to the whole group; so does destroying a Child whose
// process has not been reaped. Destroying never waits: a process that has
// already ended is reaped at once; one that had not is killed and reaped
// later, when its pidfd says it has ended (an asynchronous wait left with the
// executor; without a pidfd, a 20 ms poll), so no zombie is left and no
// thread blocks on it; if the executor stops first, the runtime's last
// reap (reap_killed_children, when a Runtime is destroyed) takes it, waiting
// a short while for it to end. Whenever the process is reaped (try_wait,
// wait, or after the destruction), the rest of its group is killed first,
// so nothing it started outlives it. Nothing else in the daemon may reap
// children (no waitpid(-1)). A Child must be destroyed before its executor's
// io_context.
//
// Watching the end from elsewhere (watch_exit): an ExitWatch lets another
// task learn that the process ended, and how, without reaping it (the Child
// still does that). Once the process has ended, the watch kills the rest of
// its group at once: a helper it started and left behind cannot keep its
// pipes open, so the end of its output follows its end. A process that left
// the group on purpose (setsid, setpgid) is out of reach.
//
// Threads: a Child is used by one task at a time; spawn() may be awaited
// from any task at once (it is not cancellable: a cancellation takes effect
// when the start has completed). An ExitWatch belongs to one task, which
// may be another than the Child's; the two share a lock, so the watch never
// signals a group whose leader the Child has reaped (its id may then be
// another's).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace jov::rt {

struct Command {
  std::string program{};
  std::vector<std::string> args{};
  std::vector<std::pair<std::string, std::string>> env{};  // added to the inherited environment
  std::filesystem::path cwd{};                             // empty: the daemon's own
};

// How a child ended (a wait status).
class ExitStatus {
 public:
  explicit ExitStatus(int wait_status) : raw_(wait_status) {}

  bool success() const { return code() == 0; }
  std::optional<int> code() const;    // the exit code, when it exited
  std::optional<int> signal() const;  // the signal that ended it, when killed
  bool core_dumped() const;
  int raw() const { return raw_; }
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string describe() const;
  // The same as a phrase: "exited with status 3", "killed by signal 9
  // (SIGKILL)", "killed by signal 11 (SIGSEGV, core dumped)".
  std::string how() const;

 private:
  int raw_;
};

class ExitWatch;

class Child {
 public:
  // Starts `command`; the pipes are bound to `ex`.
  static boost::asio::awaitable<std::expected<Child, std::error_code>> spawn(boost::asio::any_io_executor ex,
                                                                             Command command);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  int pid() const;

  // The parent ends of the pipes; each can be taken once.
  std::optional<boost::asio::writable_pipe> take_stdin();
  std::optional<boost::asio::readable_pipe> take_stdout();
  std::optional<boost::asio::readable_pipe> take_stderr();

  // Sends SIGKILL to the process group unless the process has been reaped;
  // errors are ignored.
  void kill() noexcept;
  // Reaps the process if it has ended (killing the rest of its group);
  // nullopt while it runs.
  std::optional<ExitStatus> try_wait();
  // Waits for the process to end and reaps it. Cancellable.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> wait();

  // A watch of this process's end for another task (see the top of the file).
  ExitWatch watch_exit() const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> st);
  std::unique_ptr<State> st_;
};

// The end of a Child's process, seen from a task other than its owner's.
class ExitWatch {
 public:
  struct Shared;
  ExitWatch(int pid, boost::asio::posix::stream_descriptor pidfd, std::shared_ptr<Shared> shared);
  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  ~ExitWatch();

  // Waits until the process has ended, kills the rest of its group and says
  // how it ended; the process is left for its Child to reap. Fails with
  // ECHILD when the Child reaped it first or is gone. Cancellable.
  boost::asio::awaitable<std::expected<ExitStatus, std::error_code>> ended();

 private:
  int pid_;
  boost::asio::posix::stream_descriptor pidfd_;  // a copy of the Child's, or closed (then polled)
  std::shared_ptr<Shared> shared_;
};

// Told of every child's process group as the child starts (after its exec)
// and as it is reaped (its group killed just before), process-wide: the
// daemon keeps the groups on disk so that its next start can end what a
// killed run left (rt/leftover_groups.h). An observer must be thread-safe
// and must never call into rt/process.
class ChildGroupObserver {
 public:
  virtual ~ChildGroupObserver() = default;
  // A variable every child's environment is given (and which what it starts
  // inherits), by which a later run tells this run's processes from
  // anyone else's; nullopt: none. Called at every start.
  virtual std::optional<std::pair<std::string, std::string>> environment_mark() const { return std::nullopt; }
  // `pgid` is the child's pid; `start_ticks` its rt::ProcStat::start_ticks.
  // Called on the spawning thread, after the exec and before the start
  // completes: it may block (for a write to disk, say), holding that
  // spawning thread and that start, never a runtime thread.
  virtual void started(int pgid, std::uint64_t start_ticks) noexcept = 0;
  // Called on the thread that reaps (a runtime thread, or one destroying a
  // runtime or an abandoned start), possibly under the runtime's own locks:
  // must not block.
  virtual void ended(int pgid) noexcept = 0;
};

// Installs the one observer (nullptr: none); a call under way may still
// reach the one replaced, which the runtime keeps alive until it returns.
// Thread-safe.
void observe_child_groups(std::shared_ptr<ChildGroupObserver> observer);

// Reaps every child that a dropped Child killed and that is not reaped yet
// (of any executor), waiting up to `bound` for them to end: blocking, for
// when a runtime stops (Runtime's destructor calls it), since a late reap
// left with a stopped executor never runs. Thread-safe.
void reap_killed_children(std::chrono::steady_clock::duration bound);

// Closes `ctx` to the starts awaited on it (Child::spawn): afterwards no
// spawning thread wakes a caller there or touches `ctx` in any way, a start
// still queued is not made, and a child started for a caller there is
// killed and reaped by the spawner. Returns at once, or once a wake-up
// being posted into `ctx` is done. For an owner about to destroy `ctx`:
// a Runtime's destructor calls it once its threads have joined; a context
// no Runtime owns is closed as it shuts down. Thread-safe; idempotent.
void take_back_child_starts(boost::asio::execution_context& ctx);

// Makes writes to a closed pipe fail with EPIPE instead of killing the daemon.
// Call once at start-up; children get the default disposition back.
std::expected<void, std::error_code> ignore_sigpipe();

}  // namespace jov::rt
