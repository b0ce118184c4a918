#include "rt/leftover_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rt/proc_stat.h"

namespace jov::rt {

namespace {

// Every pid /proc lists now.
std::vector<int> listed_pids() {
  std::vector<int> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    int pid = 0;
    const char* name = entry->d_name;
    const char* end = name + std::strlen(name);
    auto [stop, ec] = std::from_chars(name, end, pid);
    if (ec == std::errc() && stop == end && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

bool is_member(const ProcStat& stat, const std::map<int, std::uint64_t>& groups) {
  return groups.contains(stat.pgid) && stat.state != 'Z';
}

// SIGKILL to `pid` if it is still a member of one of `groups` and carries
// `mark`: checked through a pidfd taken first, which keeps naming that one
// process whatever happens to its number (a process that ended after it was
// taken is not signalled, and its pid's next owner never is). Without
// pidfds (old kernels) the checks and the signal are as close as plain kill
// allows.
bool kill_marked_member(int pid, const std::map<int, std::uint64_t>& groups, std::string_view mark) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0U);
  if (pidfd < 0 && errno != ENOSYS) return false;  // gone
  auto stat = read_proc_stat(pid);
  bool sent = false;
  if (stat && is_member(*stat, groups) && environment_holds(pid, mark)) {
    sent = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0U) == 0
                      : ::kill(pid, SIGKILL) == 0;
  }
  if (pidfd >= 0) ::close(static_cast<int>(pidfd));
  return sent;
}

}  // namespace

bool environment_holds(int pid, std::string_view entry) {
  if (pid <= 0 || entry.empty()) return false;
  // An exec takes an environment of up to a quarter of the stack's limit
  // (2 MiB by default); one larger than this is not searched.
  constexpr std::size_t kMaxEnvironment = 16 << 20;
  const int fd = ::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  std::size_t size = 0;
  bool whole = false;
  while (size < kMaxEnvironment) {
    if (size == text.size()) text.resize(std::min(kMaxEnvironment, std::max<std::size_t>(text.size() * 2, 4096)));
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = n == 0;
      break;
    }
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!whole) return false;
  std::string_view rest(text.data(), size);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::size_t end_leftover_groups(std::span<const RecordedGroup> recorded, std::string_view mark) {
  if (mark.empty()) return 0;
  const int self = ::getpid();
  const int own_group = ::getpgrp();
  const int own_session = ::getsid(0);
  std::map<int, std::uint64_t> groups;  // pgid -> the leader's start
  for (const auto& g : recorded) {
    if (g.pgid <= 1 || g.pgid == self || g.pgid == own_group || g.pgid == own_session) continue;
    auto leader = read_proc_stat(g.pgid);
    if (leader && leader->start_ticks != g.leader_start_ticks) continue;  // the id is another's now
    groups.emplace(g.pgid, g.leader_start_ticks);
  }
  std::set<int> signalled;
  constexpr int kLooks = 10;
  for (int look = 0; look < kLooks && !groups.empty(); ++look) {
    bool found_new = false;
    for (int pid : listed_pids()) {
      if (pid == self || signalled.contains(pid)) continue;
      auto stat = read_proc_stat(pid);
      if (!stat || !is_member(*stat, groups) || stat->pgid == own_group || stat->pgid == own_session) continue;
      if (kill_marked_member(pid, groups, mark)) {
        signalled.insert(pid);
        found_new = true;
      }
    }
    if (!found_new) break;
  }
  return signalled.size();
}

}  // namespace jov::rt
