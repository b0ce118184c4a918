#include "rt/process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
// With std::filesystem, process v2 1.81 still relies on boost::optional and
// Boost.TypeTraits arriving through Boost.Filesystem's headers.
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>
#include <boost/process/v2.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace jov::rt {

namespace bp = boost::process::v2;
namespace asio = boost::asio;

namespace {

std::error_code os_error(int e) { return {e, std::system_category()}; }

// The daemon's environment with `extra` applied in order.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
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

// Runs in the child between fork and exec: async-signal-safe calls only.
struct ChildSetup {
  bp::error_code on_exec_setup(bp::posix::default_launcher& launcher, const bp::filesystem::path&,
                               const char* const*) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    close_inherited(launcher.fd_whitelist);
    return {};
  }

  // A failed exec: the launcher has reported errno to the parent already.
  // Leave without running the daemon's atexit handlers.
  void on_exec_error(bp::posix::default_launcher&, const bp::filesystem::path&,
                     const char* const*, const bp::error_code&) {
    ::_exit(127);
  }
  // Boost 1.81 looks for the hook with this signature; the call uses the one above.
  void on_exec_error(bp::posix::default_launcher&, const bp::error_code&,
                     const bp::filesystem::path&, const char* const*&, const bp::error_code&);

  // Closes every descriptor above 2 except `keep` (the launcher's error pipe).
  static void close_inherited(const std::vector<int>& keep) {
    int kept[8];
    std::size_t n = 0;
    for (int fd : keep) {
      if (fd <= 2 || n == std::size(kept)) continue;
      std::size_t i = n++;  // insertion keeps `kept` sorted
      for (; i > 0 && kept[i - 1] > fd; --i) kept[i] = kept[i - 1];
      kept[i] = fd;
    }
    unsigned lo = 3;
    for (std::size_t i = 0; i <= n; ++i) {
      const unsigned hi = i < n ? static_cast<unsigned>(kept[i]) : ~0U;
      if (lo < hi) close_range(lo, hi - 1);
      if (i < n) lo = static_cast<unsigned>(kept[i]) + 1;
    }
  }

  static void close_range(unsigned lo, unsigned hi) {
    if (::syscall(SYS_close_range, lo, hi, 0U) == 0) return;
    rlimit lim{};
    unsigned top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        lim.rlim_cur < top) {
      top = static_cast<unsigned>(lim.rlim_cur);
    }
    for (unsigned fd = lo; fd <= hi && fd < top; ++fd) ::close(static_cast<int>(fd));
  }
};

void reap(int pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct Child::State {
  explicit State(const asio::any_io_executor& ex)
      : in(ex), out(ex), err(ex), exit_watch(ex) {}
  ~State() {
    if (pid > 0 && !status) {
      ::kill(pid, SIGKILL);
      int ignored = 0;
      reap(pid, &ignored);
    }
  }

  int pid = -1;
  std::optional<ExitStatus> status;  // set once reaped
  asio::writable_pipe in;
  asio::readable_pipe out;
  asio::readable_pipe err;
  bool in_taken = false, out_taken = false, err_taken = false;
  asio::posix::stream_descriptor exit_watch;  // pidfd: readable once the process ended
};

std::expected<Child, std::error_code> Child::spawn(const asio::any_io_executor& ex,
                                                   const Command& command) {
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
    bp::process_stdio stdio{st->in, st->out, st->err};
    for (const auto* ec : {&stdio.in.ec, &stdio.out.ec, &stdio.err.ec}) {
      if (*ec) return std::unexpected(os_error(ec->value()));
    }

    // The launcher announces its fork to the context it is given; a private
    // one keeps that away from the runtime's threads.
    asio::io_context launch_ctx;
    bp::posix::default_launcher launcher;
    launcher.env = envp.data();
    bp::error_code ec;
    const bp::filesystem::path exe_path(*exe);
    auto proc = command.cwd.empty()
                    ? launcher(launch_ctx.get_executor(), ec, exe_path, argv.data(), stdio, ChildSetup{})
                    : launcher(launch_ctx.get_executor(), ec, exe_path, argv.data(), stdio,
                               bp::process_start_dir(command.cwd), ChildSetup{});
    if (ec) {
      if (launcher.pid > 0) {  // forked, then exec failed: collect it
        int ignored = 0;
        reap(launcher.pid, &ignored);
      }
      return std::unexpected(os_error(ec.value()));
    }
    st->pid = proc.id();
    proc.detach();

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
  if (st_ && st_->pid > 0 && !st_->status) ::kill(st_->pid, SIGKILL);
}

std::optional<ExitStatus> Child::try_wait() {
  if (st_->status) return st_->status;
  int raw = 0;
  if (::waitpid(st_->pid, &raw, WNOHANG) == st_->pid) st_->status.emplace(raw);
  return st_->status;
}

asio::awaitable<std::expected<ExitStatus, std::error_code>> Child::wait() {
  for (;;) {
    if (st_->status) co_return *st_->status;
    int raw = 0;
    const int r = ::waitpid(st_->pid, &raw, WNOHANG);
    if (r == st_->pid) {
      st_->status.emplace(raw);
      continue;
    }
    if (r < 0 && errno != EINTR) co_return std::unexpected(os_error(errno));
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

std::expected<void, std::error_code> ignore_sigpipe() {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  if (::sigaction(SIGPIPE, &ign, nullptr) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace jov::rt
