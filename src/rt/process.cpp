#include "rt/process.h"

#include <boost/asio/as_tuple.hpp>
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
#include <map>
#include <mutex>
#include <poll.h>
#include <spawn.h>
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

// What the child does between its start and exec; each add_* returns 0 or
// an errno value.
struct SpawnActions {
  posix_spawn_file_actions_t raw;
  SpawnActions() { ::posix_spawn_file_actions_init(&raw); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&raw); }

  int add_dup2(int fd, int target) { return ::posix_spawn_file_actions_adddup2(&raw, fd, target); }
  int add_closefrom(int lowest) { return ::posix_spawn_file_actions_addclosefrom_np(&raw, lowest); }
  int add_chdir(const char* dir) { return ::posix_spawn_file_actions_addchdir_np(&raw, dir); }
};

// Every signal back to its default disposition (the daemon ignores SIGPIPE)
// and an empty signal mask.
struct SpawnAttributes {
  posix_spawnattr_t raw;
  SpawnAttributes() { ::posix_spawnattr_init(&raw); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&raw); }

  // Also makes the child the leader of a new process group (its id is the
  // child's pid), so that whatever it starts can be ended with it.
  int reset_signals_in_own_group() {
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int e = ::posix_spawnattr_setsigdefault(&raw, &all); e != 0) return e;
    if (int e = ::posix_spawnattr_setsigmask(&raw, &none); e != 0) return e;
    if (int e = ::posix_spawnattr_setpgroup(&raw, 0); e != 0) return e;
    return ::posix_spawnattr_setflags(&raw, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
};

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

std::expected<Child, std::error_code> Child::spawn(const asio::any_io_executor& ex, const Command& command) {
  try {
    std::vector<std::string> env = child_environment(command.env);
    auto exe = resolve_program(command.program, env);
    if (!exe) return std::unexpected(exe.error());

    std::vector<const char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    std::vector<const char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(command.program.c_str());
    for (const auto& a : command.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    auto st = std::make_unique<State>(ex);
    Pipe in, out, err;
    for (Pipe* p : {&in, &out, &err}) {
      if (auto made = p->open(); !made) return std::unexpected(made.error());
    }

    // posix_spawn runs the child on the daemon's memory until exec and takes
    // no lock there (a plain fork would copy locks that other threads hold,
    // and the child could wait on them forever).
    SpawnActions actions;
    SpawnAttributes attributes;
    for (int e : {actions.add_dup2(in.read, 0), actions.add_dup2(out.write, 1), actions.add_dup2(err.write, 2),
                  actions.add_closefrom(3), command.cwd.empty() ? 0 : actions.add_chdir(command.cwd.c_str())}) {
      if (e != 0) return std::unexpected(os_error(e));
    }
    if (int e = attributes.reset_signals_in_own_group(); e != 0) return std::unexpected(os_error(e));

    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, exe->c_str(), &actions.raw, &attributes.raw, const_cast<char* const*>(argv.data()),
                              const_cast<char* const*>(envp.data()));
        e != 0) {
      return std::unexpected(os_error(e));
    }
    st->pid = pid;
    st->in.assign(in.take_write());
    st->out.assign(out.take_read());
    st->err.assign(err.take_read());

    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, st->pid, 0U));
    if (pidfd >= 0) st->exit_watch.assign(pidfd);
    return Child(std::move(st));
  } catch (const boost::system::system_error& e) {
    return std::unexpected(os_error(e.code().value()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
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

std::expected<void, std::error_code> ignore_sigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (::sigaction(SIGPIPE, &ign, nullptr) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace jov::rt
