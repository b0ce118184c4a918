// Ending the process groups a killed run of the daemon left behind.
//
//   std::vector<rt::RecordedGroup> groups = ...;   // read from where the last run kept them
//   std::size_t ended = rt::end_leftover_groups(groups);
//
// Each child the daemon starts leads a process group of its own (its id is
// the child's pid; rt/process.h), and what it starts stays in that group
// unless it leaves on purpose. A group is recorded with its leader's start
// time (rt/proc_stat.h). This sends SIGKILL to every live member of each
// recorded group:
// - when a process with the group's id lives and started at another time,
//   the id is another process's now (a pid cannot be taken again while a
//   group of that id has members): the group is left alone;
// - otherwise each member (the leader, if it still lives, and whatever is
//   left in its group after it ended) that started no earlier than the
//   leader is signalled through a pidfd taken after the check and checked
//   again, so a pid freed and taken by another process meanwhile is never
//   signalled;
// - the daemon's own process, group and session are never signalled;
// - a process that left the group (setsid, setpgid) is out of reach.
// /proc is looked through again until a look finds nobody new (a member
// may start another as it is killed), at most a few times.
//
// Returns how many processes were signalled (each once). Never fails: a
// process that cannot be read or signalled is passed over. Blocking (reads
// /proc); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace jov::rt {

struct RecordedGroup {
  int pgid = 0;                          // the leader's pid
  std::uint64_t leader_start_ticks = 0;  // rt::ProcStat::start_ticks of the leader
};

std::size_t end_leftover_groups(std::span<const RecordedGroup> groups);

}  // namespace jov::rt
