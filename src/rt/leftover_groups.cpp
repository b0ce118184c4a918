#include "rt/leftover_groups.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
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
  auto it = groups.find(stat.pgid);
  return it != groups.end() && stat.state != 'Z' && stat.start_ticks >= it->second;
}

// SIGKILL to `pid` if it is still a member of one of `groups`: checked once
// more through a pidfd, which keeps naming that one process whatever
// happens to its number. Without pidfds (old kernels) the check and the
// signal are as close as plain kill allows.
bool kill_member(int pid, const std::map<int, std::uint64_t>& groups) {
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0U);
  if (pidfd < 0 && errno != ENOSYS) return false;  // gone
  auto stat = read_proc_stat(pid);
  bool sent = false;
  if (stat && is_member(*stat, groups)) {
    sent = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0U) == 0
                      : ::kill(pid, SIGKILL) == 0;
  }
  if (pidfd >= 0) ::close(static_cast<int>(pidfd));
  return sent;
}

}  // namespace

std::size_t end_leftover_groups(std::span<const RecordedGroup> recorded) {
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
      if (kill_member(pid, groups)) {
        signalled.insert(pid);
        found_new = true;
      }
    }
    if (!found_new) break;
  }
  return signalled.size();
}

}  // namespace jov::rt
