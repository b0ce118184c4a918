// Child processes: the spawning threads, the reaps, and who may touch a
// caller's executor when.
//
// Concurrency. A start is prepared on the caller's task, queued for the
// spawners (a few process-wide threads, Spawner below) and awaited on a
// WakeState bound to the caller's executor. The spawner that takes it clones
// and execs, tells the observer of child groups (which may block it for a
// write, never a runtime thread), then wakes the caller. That wake-up is the
// one thing a spawner does to the caller's execution context, and it is
// made under the context's StartOwner lock while the owner is open: the
// context's owner closes it before the context goes (rt::Runtime's
// destructor, after its threads have joined and before its io_context is
// destroyed, through take_back_child_starts), so a spawner either posts
// into a whole context or leaves it alone. A start the close overtook is
// not begun if still queued; one under way finishes on its spawner (a clone
// and an exec), and its child, started for nobody, is killed and reaped
// by whichever of the spawner and the freed caller lets go of the job last.
// The spawners never wait on the caller, so the close waits at most for a
// post under way.
//
// Reaps run on the reaping caller's thread; killed children whose Child
// went away are reaped by a wait left with the executor, or by the last
// reap a runtime makes when it is destroyed (Killed, LateReap below).
#include "rt/process.h"

#include "rt/detail/wake.h"
#include "rt/proc_stat.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <poll.h>
#include <sched.h>
#include <span>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace jov::rt {

namespace asio = boost::asio;

namespace {

std::error_code os_error(int e) { return {e, std::system_category()}; }

// The daemon's environment with `extra` applied in order.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : extra) {
    std::string entry = name + "=" + value;
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) {
      return e.size() > name.size() && e.compare(0, name.size() + 1, entry, 0, name.size() + 1) == 0;
    });
    if (same != env.end()) {
      *same = std::move(entry);
    } else {
      env.push_back(std::move(entry));
    }
  }
  return env;
}

// The file to exec for `program`, following execvp's PATH rules.
std::expected<std::string, std::error_code> resolve_program(const std::string& program,
                                                            const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(os_error(ENOENT));
  if (program.find('/') != std::string::npos) return program;

  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) path = e.substr(5);
  }
  int failure = ENOENT;
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, program);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(os_error(failure));
}

// One pipe; both ends close on exec and on destruction unless taken. Ends
// are kept above the standard streams, so the child's dup2 onto 0, 1 and 2
// never overwrites another end (the daemon may run with a standard stream
// closed).
struct Pipe {
  int read = -1;
  int write = -1;

  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }

  std::expected<void, std::error_code> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    read = fds[0];
    write = fds[1];
    for (int* end : {&read, &write}) {
      if (*end > 2) continue;
      const int lifted = ::fcntl(*end, F_DUPFD_CLOEXEC, 3);
      if (lifted < 0) return std::unexpected(os_error(errno));
      ::close(*end);
      *end = lifted;
    }
    return {};
  }
  int take_read() { return std::exchange(read, -1); }
  int take_write() { return std::exchange(write, -1); }
};

// Everything the child needs between the clone and the exec, made
// beforehand: the child shares the daemon's memory until its exec, so it
// may only make system calls (it must neither allocate nor take a lock nor
// write anything of the daemon's but `failure`, and the spawning thread's
// errno, which each failed call sets: see run_child).
struct ChildPlan {
  const char* exe = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;        // null: stay where the daemon is
  int in = -1, out = -1, err = -1;  // the child's ends, all above 2
  pid_t parent = -1;
  volatile int failure = 0;  // the errno of a failed start, written by the child before it ends
};

// The kernel's struct sigaction (the C library's is another shape).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// The child's side, between the clone and the exec: system calls only,
// each made through the C library's syscall() and no other C library
// function (the sanitizers wrap some, and their wrappers are not safe in a
// child that shares the daemon's memory). syscall() sets errno when a call
// fails, and errno is thread-local: the clone gives the child no
// thread-local storage of its own, so it writes the spawning thread's
// errno, which that thread, suspended until the exec or the child's end,
// reads only after calls of its own. Every signal back to
// its default disposition (the daemon ignores SIGPIPE), a process group of
// its own, SIGKILL when the daemon ends, the three pipes as its standard
// streams and nothing else open, then the exec. A failure is left in
// `plan.failure` for the spawner, which the child's end releases.
__attribute__((no_sanitize("address", "undefined"))) int run_child(void* raw) {
  ChildPlan& plan = *static_cast<ChildPlan*>(raw);
  const KernelSigaction deflt{};  // SIG_DFL, no flags, an empty mask
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::syscall(SYS_rt_sigaction, sig, &deflt, nullptr, sizeof deflt.mask);
  }
  int failure = 0;
  if (::syscall(SYS_setpgid, 0, 0) != 0) {
    failure = errno;
  } else if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    failure = errno;
  } else if (::syscall(SYS_getppid) != plan.parent) {
    failure = ECHILD;  // the daemon ended before the signal was armed: nobody is waiting
  } else if (::syscall(SYS_dup3, plan.in, 0, 0) < 0 || ::syscall(SYS_dup3, plan.out, 1, 0) < 0 ||
             ::syscall(SYS_dup3, plan.err, 2, 0) < 0) {
    failure = errno;
  }
  // The descriptor table is the child's own (no CLONE_FILES): closing here
  // leaves the daemon's open.
  if (failure == 0 && ::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) (void)::syscall(SYS_close, fd);  // kernels before 5.9
  }
  if (failure == 0 && plan.cwd != nullptr && ::syscall(SYS_chdir, plan.cwd) != 0) failure = errno;
  if (failure == 0) {
    const std::uint64_t none = 0;
    (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    ::syscall(SYS_execve, plan.exe, plan.argv, plan.envp);
    failure = errno;
  }
  plan.failure = failure != 0 ? failure : ECHILD;
  ::syscall(SYS_exit_group, 127);
  return 127;
}

// The starts awaited on one execution context, as the context's end sees
// them. A spawning thread wakes a start's caller only while holding `mu`
// and only while `open`; the context's owner closes it (take_back_child_starts:
// Runtime's destructor once its threads have joined, or the context's own
// shutdown) before the context frees its scheduler. So a wake-up is either
// posted before the close, into a context that is still whole and frees the
// posted handler with the rest of its queue, or never; no spawning thread
// touches the context after the close returns. Taking `mu` costs a start
// one uncontended lock; the close waits at most for one post in progress.
struct StartOwner {
  std::mutex mu;
  bool open = true;

  bool is_open() {
    std::lock_guard lock(mu);
    return open;
  }
  void close() {
    std::lock_guard lock(mu);
    open = false;
  }
};

// Holds an execution context's StartOwner; closes it when the context shuts
// down, for a context that no Runtime owns (a Runtime closes it earlier).
class StartService final : public asio::execution_context::service {
 public:
  using key_type = StartService;
  static inline asio::execution_context::id id;

  explicit StartService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), owner_(std::make_shared<StartOwner>()) {}

  const std::shared_ptr<StartOwner>& owner() const { return owner_; }

 private:
  void shutdown() override { owner_->close(); }

  std::shared_ptr<StartOwner> owner_;
};

// A start handed to the spawner: everything it needs, owned here so that it
// outlives a caller that goes away meanwhile (its executor destroyed). The
// spawner fills `result`, tells the observer, and then latches `done` if
// the caller's context is still open; the caller reads the job only after
// `done`. A child started for nobody (the caller gone, or its context closed)
// is killed and reaped by the last owner, and the observer told of its end.
struct SpawnJob {
  SpawnJob(const asio::any_io_executor& ex, std::shared_ptr<ChildGroupObserver> observer)
      : done(std::make_shared<detail::WakeState>(ex)),
        owner(asio::use_service<StartService>(asio::query(ex, asio::execution::context)).owner()),
        told(std::move(observer)) {}
  SpawnJob(const SpawnJob&) = delete;
  SpawnJob& operator=(const SpawnJob&) = delete;
  ~SpawnJob() {
    if (!result || taken) return;
    ::kill(-*result, SIGKILL);
    while (::waitpid(*result, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (recorded) told->ended(*result);
  }

  std::string exe;
  std::vector<std::string> env;
  std::vector<const char*> argv;  // into the Command's strings
  std::vector<const char*> envp;  // into `env`
  Command command;
  Pipe in, out, err;
  std::expected<pid_t, std::error_code> result = std::unexpected(os_error(ECANCELED));
  bool recorded = false;  // `told` heard of the start
  bool taken = false;     // the caller took the child
  const std::shared_ptr<detail::WakeState> done;
  const std::shared_ptr<StartOwner> owner;  // the caller's context
  const std::shared_ptr<ChildGroupObserver> told;  // who hears of the child's group, if anyone
};

// Clones and execs as `plan` says, on a spawner thread with `stack` for the
// child. The clone shares the daemon's memory and suspends this thread
// until the child's exec or end (CLONE_VM | CLONE_VFORK), so its cost does
// not grow with the daemon's size: no page table is copied and no page is
// made copy-on-write. The pid of the started child, or the errno of the
// failed start (the child, if one was made, is reaped: nothing is left).
std::expected<pid_t, std::error_code> clone_exec(ChildPlan& plan, std::span<std::byte> stack) {
  plan.parent = ::getpid();
  plan.failure = 0;
  const pid_t pid = ::clone(run_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (pid < 0) return std::unexpected(os_error(errno));
  const int failure = plan.failure;
  if (failure == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(os_error(failure));
}

// The threads that start every child. A child's parent-death signal fires
// when the thread that cloned it ends, not the daemon: these threads live as
// long as the process, so the signal comes exactly when the daemon ends,
// however it ends. They keep every signal blocked, so no handler of the
// daemon's ever runs in a child before its exec. A start holds its thread
// only for the clone and the exec; the caller does not wait on any lock:
// start() queues the job and returns, and the job's `done` wakes the caller
// on its own executor. Starts are taken in the order given, by whichever
// thread is free.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* const spawner = new Spawner();  // never destroyed: its threads run until the process ends
    return *spawner;
  }

  void start(std::shared_ptr<SpawnJob> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
  }

 private:
  static constexpr int kThreads = 4;
  // The child's stack: it runs run_child alone, which keeps to system calls.
  static constexpr std::size_t kStack = 64 * 1024;

  // Throws std::system_error when not even one thread could be made; with
  // fewer than kThreads, the ones made serve.
  Spawner() {
    std::optional<std::system_error> failed;
    int made = 0;
    for (int i = 0; i < kThreads; ++i) {
      try {
        std::thread([this] { serve(); }).detach();
        ++made;
      } catch (const std::system_error& e) {
        failed.emplace(e);
      }
    }
    if (made == 0) throw *failed;
  }

  void serve() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // A guard page below the stack.
    void* mapped = ::mmap(nullptr, kStack + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    const int no_stack = mapped == MAP_FAILED ? errno : 0;
    if (no_stack == 0) (void)::mprotect(mapped, 4096, PROT_NONE);
    const std::span<std::byte> stack(static_cast<std::byte*>(mapped) + 4096, no_stack == 0 ? kStack : 0);
    for (;;) {
      std::shared_ptr<SpawnJob> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // A start whose caller's context has closed meanwhile is not made.
      if (job->owner->is_open()) {
        run(*job, stack, no_stack);
        record(*job);
      }
      {
        std::lock_guard lock(job->owner->mu);
        if (job->owner->open) job->done->latch();
      }
      job.reset();  // may be the last owner: then kills and reaps a child nobody took
    }
  }

  // Tells the observer of the started child's group, before the caller
  // hears of the start: an observer that keeps the groups on disk has them
  // there by the time the caller can use the child.
  static void record(SpawnJob& job) {
    if (!job.result || !job.told) return;
    if (auto stat = read_proc_stat(*job.result); stat) {
      job.told->started(*job.result, stat->start_ticks);
      job.recorded = true;
    }
  }

  static void run(SpawnJob& job, std::span<std::byte> stack, int no_stack) {
    if (no_stack != 0) {
      job.result = std::unexpected(os_error(no_stack));
      return;
    }
    ChildPlan plan{.exe = job.exe.c_str(),
                   .argv = const_cast<char* const*>(job.argv.data()),
                   .envp = const_cast<char* const*>(job.envp.data()),
                   .cwd = job.command.cwd.empty() ? nullptr : job.command.cwd.c_str(),
                   .in = job.in.read,
                   .out = job.out.write,
                   .err = job.err.write};
    job.result = clone_exec(plan, stack);
    // The child's ends: its own copies are all it needs, and the daemon's
    // copies would keep its output open past its end.
    ::close(job.in.take_read());
    ::close(job.out.take_write());
    ::close(job.err.take_write());
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<SpawnJob>> jobs_;
};

// Who is told of each child's group as it starts and ends (rt::observe_child_groups).
std::mutex observer_mu;
std::shared_ptr<ChildGroupObserver> observer;

std::shared_ptr<ChildGroupObserver> current_observer() {
  std::lock_guard lock(observer_mu);
  return observer;
}

// SIGKILL to the child's whole process group. Only while the leader is not
// reaped: until then no other group can have its id.
void kill_group(int pid) { ::kill(-pid, SIGKILL); }

// Reaps `pid` if it has ended, without waiting: nullopt while it runs, an
// error when it cannot be waited for. Before the reap, the rest of its group
// (whatever it started and left behind) is killed.
std::expected<std::optional<ExitStatus>, std::error_code> reap_if_ended(int pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
    info = {};
  }
  if (info.si_pid != pid) return std::nullopt;  // still running
  kill_group(pid);
  int raw = 0;
  while (::waitpid(pid, &raw, WNOHANG) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  if (auto told = current_observer()) told->ended(pid);
  return ExitStatus(raw);
}

// True once `pid` is reaped or cannot be waited for any more.
bool settled(int pid) {
  auto r = reap_if_ended(pid);
  return !r || r->has_value();
}

// The children killed by a dropped Child and not reaped yet, process-wide,
// each with a pidfd of its own (-1 without). Whoever reaps one (its late
// reap on the executor, or reap_killed_children when a runtime stops) takes
// it out under the lock, so a pid is reaped once and a later child that
// reuses the number is never reaped by mistake.
class Killed {
 public:
  static Killed& all() {
    static Killed* const killed = new Killed();  // never destroyed: used until the process exits
    return *killed;
  }

  void add(int pid, int pidfd) {
    std::lock_guard lock(mu_);
    if (auto it = children_.find(pid); it != children_.end() && it->second >= 0) ::close(it->second);
    children_.insert_or_assign(pid, pidfd);
  }

  // True once `pid` is reaped (now or before) or cannot be waited for.
  bool settle(int pid) {
    std::lock_guard lock(mu_);
    auto it = children_.find(pid);
    if (it == children_.end()) return true;
    if (!settled(pid)) return false;
    if (it->second >= 0) ::close(it->second);
    children_.erase(it);
    return true;
  }

  void reap_all(std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      std::vector<pollfd> watches;
      bool without_pidfd = false;
      {
        std::lock_guard lock(mu_);
        for (auto it = children_.begin(); it != children_.end();) {
          if (settled(it->first)) {
            if (it->second >= 0) ::close(it->second);
            it = children_.erase(it);
            continue;
          }
          if (it->second >= 0) {
            watches.push_back(pollfd{it->second, POLLIN, 0});
          } else {
            without_pidfd = true;
          }
          ++it;
        }
        if (children_.empty()) return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // A pidfd turns readable when its process ends; without one, look
      // again shortly.
      const auto wait = without_pidfd ? std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(5)) : left;
      (void)::poll(watches.data(), watches.size(), static_cast<int>(wait.count()));
    }
  }

 private:
  Killed() = default;
  std::mutex mu_;
  std::map<int, int> children_;  // pid -> its pidfd, or -1
};

// Reaps a killed child once it has ended, without blocking anyone: a wait
// for its pidfd to become readable (a 20 ms poll where there is none), left
// with the executor. If the executor goes first, the pending wait is dropped
// with it, and the dropping makes one last look (no wait); a process not
// ended then stays in Killed for the runtime's last reap when it stops
// (reap_killed_children).
struct LateReap {
  // Shared by every copy of the pending handler; the last one to go makes
  // the last look unless the reap was done.
  struct Pending {
    int pid;
    bool done = false;
    explicit Pending(int p) : pid(p) {}
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    ~Pending() {
      if (!done) (void)Killed::all().settle(pid);
    }
    bool settle() { return done = done || Killed::all().settle(pid); }
  };

  std::shared_ptr<Pending> pending;
  std::shared_ptr<asio::posix::stream_descriptor> watch;
  std::shared_ptr<asio::steady_timer> timer;

  // The first look comes from the executor, never from the caller.
  static void start(int pid, asio::posix::stream_descriptor watch) {
    Killed::all().add(pid, watch.is_open() ? ::fcntl(watch.native_handle(), F_DUPFD_CLOEXEC, 0) : -1);
    const auto ex = watch.get_executor();
    const LateReap job{std::make_shared<Pending>(pid),
                       std::make_shared<asio::posix::stream_descriptor>(std::move(watch)),
                       std::make_shared<asio::steady_timer>(ex)};
    job.arm();
  }

  void arm() const {
    if (watch->is_open()) {
      watch->async_wait(asio::posix::descriptor_base::wait_read, [job = *this](boost::system::error_code) {
        if (job.pending->settle()) return;
        boost::system::error_code ignored;
        job.watch->close(ignored);  // look again by the clock
        job.arm();
      });
      return;
    }
    timer->expires_after(std::chrono::milliseconds(20));
    timer->async_wait([job = *this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted || job.pending->settle()) return;
      job.arm();
    });
  }
};

// The wait status waitid's report stands for.
int wait_status(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
      return info.si_status & 0x7f;
    case CLD_DUMPED:
      return (info.si_status & 0x7f) | 0x80;
    default:
      return 0;
  }
}

}  // namespace

// What a Child and its ExitWatch share: `done` is set, under the lock, once
// the Child has reaped the process or let go of it; the watch signals the
// group only before.
struct ExitWatch::Shared {
  std::mutex mu;
  bool done = false;
};

struct Child::State {
  explicit State(const asio::any_io_executor& ex)
      : in(ex), out(ex), err(ex), exit_watch(ex), shared(std::make_shared<ExitWatch::Shared>()) {}
  ~State() {
    if (pid <= 0 || status) return;
    std::lock_guard lock(shared->mu);
    shared->done = true;
    if (settled(pid)) return;  // it had ended: reaped now, which takes no wait
    kill_group(pid);
    LateReap::start(pid, std::move(exit_watch));
  }

  // reap_if_ended under the shared lock; `status` is set once reaped.
  std::expected<std::optional<ExitStatus>, std::error_code> reap() {
    std::lock_guard lock(shared->mu);
    auto ended = reap_if_ended(pid);
    if (ended && *ended) {
      status = *ended;
      shared->done = true;
    }
    return ended;
  }

  int pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  asio::writable_pipe in;
  asio::readable_pipe out;
  asio::readable_pipe err;
  bool in_taken = false, out_taken = false, err_taken = false;
  asio::posix::stream_descriptor exit_watch;  // pidfd: readable once the process ended
  std::shared_ptr<ExitWatch::Shared> shared;
};

asio::awaitable<std::expected<Child, std::error_code>> Child::spawn(asio::any_io_executor ex, Command command) {
  std::shared_ptr<SpawnJob> job;
  // Who hears of this child's group, and the mark its environment carries.
  const std::shared_ptr<ChildGroupObserver> told = current_observer();
  try {
    job = std::make_shared<SpawnJob>(co_await asio::this_coro::executor, told);
    // The mark last, so that no pair of the command's can take it away.
    std::vector<std::pair<std::string, std::string>> extra = command.env;
    if (told) {
      if (auto mark = told->environment_mark()) extra.push_back(std::move(*mark));
    }
    job->env = child_environment(extra);
    auto exe = resolve_program(command.program, job->env);
    if (!exe) co_return std::unexpected(exe.error());
    job->exe = std::move(*exe);
    job->command = std::move(command);
    job->envp.reserve(job->env.size() + 1);
    for (const auto& e : job->env) job->envp.push_back(e.c_str());
    job->envp.push_back(nullptr);
    job->argv.reserve(job->command.args.size() + 2);
    job->argv.push_back(job->command.program.c_str());
    for (const auto& a : job->command.args) job->argv.push_back(a.c_str());
    job->argv.push_back(nullptr);
    for (Pipe* p : {&job->in, &job->out, &job->err}) {
      if (auto made = p->open(); !made) co_return std::unexpected(made.error());
    }
    Spawner::get().start(job);
  } catch (const std::system_error& e) {  // a spawner thread could not be made
    co_return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    co_return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  // Not cancellable: the start takes no longer than a clone and an exec, and
  // a child started for a caller that stopped waiting would be one to kill.
  co_await job->done->async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!job->result) co_return std::unexpected(job->result.error());
  const pid_t pid = *job->result;
  job->taken = true;
  auto st = std::make_unique<State>(ex);
  st->pid = pid;
  st->in.assign(job->in.take_write());
  st->out.assign(job->out.take_read());
  st->err.assign(job->err.take_read());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, st->pid, 0U));
  if (pidfd >= 0) st->exit_watch.assign(pidfd);
  co_return Child(std::move(st));
}

Child::Child(std::unique_ptr<State> st) : st_(std::move(st)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

int Child::pid() const { return st_->pid; }

std::optional<asio::writable_pipe> Child::take_stdin() {
  if (std::exchange(st_->in_taken, true)) return std::nullopt;
  return std::move(st_->in);
}

std::optional<asio::readable_pipe> Child::take_stdout() {
  if (std::exchange(st_->out_taken, true)) return std::nullopt;
  return std::move(st_->out);
}

std::optional<asio::readable_pipe> Child::take_stderr() {
  if (std::exchange(st_->err_taken, true)) return std::nullopt;
  return std::move(st_->err);
}

void Child::kill() noexcept {
  if (st_ && st_->pid > 0 && !st_->status) kill_group(st_->pid);
}

std::optional<ExitStatus> Child::try_wait() {
  if (!st_->status) (void)st_->reap();
  return st_->status;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
  for (;;) {
    if (st_->status) co_return *st_->status;
    auto ended = st_->reap();
    if (!ended) co_return std::unexpected(ended.error());
    if (*ended) continue;
    if (st_->exit_watch.is_open()) {
      auto [ec] = co_await st_->exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    } else {  // no pidfd (old kernel): look again shortly
      asio::steady_timer timer(st_->exit_watch.get_executor(), std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

ExitWatch Child::watch_exit() const {
  asio::posix::stream_descriptor copy(st_->exit_watch.get_executor());
  if (st_->exit_watch.is_open()) {
    const int fd = ::fcntl(st_->exit_watch.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) copy.assign(fd);
  }
  return ExitWatch(st_->pid, std::move(copy), st_->shared);
}

ExitWatch::ExitWatch(int pid, asio::posix::stream_descriptor pidfd, std::shared_ptr<Shared> shared)
    : pid_(pid), pidfd_(std::move(pidfd)), shared_(std::move(shared)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

asio::awaitable<std::expected<ExitStatus, std::error_code>> ExitWatch::ended() {
  for (;;) {
    std::optional<std::expected<ExitStatus, std::error_code>> result;
    {
      std::lock_guard lock(shared_->mu);
      siginfo_t info{};
      int r = 0;
      while (!shared_->done && (r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
             errno == EINTR) {
        info = {};
      }
      if (shared_->done) {
        result = std::unexpected(os_error(ECHILD));
      } else if (r != 0) {
        result = std::unexpected(os_error(errno));
      } else if (info.si_pid == pid_) {
        // Ended and not reaped: the group's id is still its own.
        kill_group(pid_);
        result = ExitStatus(wait_status(info));
      }
    }
    if (result) co_return std::move(*result);
    if (pidfd_.is_open()) {
      auto [ec] = co_await pidfd_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    } else {  // no pidfd (old kernel): look again shortly
      asio::steady_timer timer(pidfd_.get_executor(), std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw_) && WCOREDUMP(raw_); }

std::string ExitStatus::describe() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    const char* abbrev = ::sigabbrev_np(*s);
    return fmt::format("signal: {}{}{}", *s, abbrev ? fmt::format(" (SIG{})", abbrev) : "",
                       core_dumped() ? " (core dumped)" : "");
  }
  return fmt::format("wait status: {:#x}", raw_);
}

std::string ExitStatus::how() const {
  if (auto c = code()) return fmt::format("exited with status {}", *c);
  if (auto s = signal()) {
    const char* abbrev = ::sigabbrev_np(*s);
    std::string name = abbrev ? fmt::format("SIG{}", abbrev) : std::string();
    if (core_dumped()) name += name.empty() ? "core dumped" : ", core dumped";
    return name.empty() ? fmt::format("killed by signal {}", *s) : fmt::format("killed by signal {} ({})", *s, name);
  }
  return fmt::format("ended with wait status {:#x}", raw_);
}

void reap_killed_children(std::chrono::steady_clock::duration bound) { Killed::all().reap_all(bound); }

void take_back_child_starts(asio::execution_context& ctx) { asio::use_service<StartService>(ctx).owner()->close(); }

void observe_child_groups(std::shared_ptr<ChildGroupObserver> next) {
  std::lock_guard lock(observer_mu);
  observer = std::move(next);
}

std::expected<void, std::error_code> ignore_sigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (::sigaction(SIGPIPE, &ign, nullptr) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace jov::rt
