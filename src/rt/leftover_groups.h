// Ending the processes a killed run of the daemon left behind.
//
//   std::vector<rt::RecordedGroup> groups = ...;   // read from where the last run kept them
//   std::size_t ended = rt::end_leftover_groups(groups, "JOV_AGENT_RUN=5f0c...");
//
// Each child the daemon starts leads a process group of its own (its id is
// the child's pid; rt/process.h), and what it starts stays in that group
// unless it leaves on purpose. Each child is also started with a mark in its
// environment, an entry "NAME=value" whose value is random and new at each
// run, which what it starts inherits. A group is recorded with its leader's
// start time (rt/proc_stat.h) and the run's mark.
//
// A process is sent SIGKILL only when both hold:
// - it is a live member of a recorded group; a group whose id names a live
//   process that started at another time is another's now (a pid cannot be
//   taken again while a group of that id has members) and is passed over;
// - its environment (/proc/<pid>/environ) holds the mark entry. A group id
//   the kernel gave to someone else's group after the leader ended names
//   processes without the mark, which are left alone whatever became of
//   their leader; so is a process whose environment cannot be read, and one
//   that started a program with an environment of its own making.
// Each process is checked through a pidfd taken before the checks and
// signalled through it, so a pid freed and taken by another process
// meanwhile is never signalled. The daemon's own process, group and session
// are never signalled; a process that left the group (setsid, setpgid) is
// out of reach. /proc is looked through again until a look finds nobody new
// (a member may start another as it is killed), at most a few times.
//
// Returns how many processes were signalled (each once). Never fails: a
// process that cannot be read or signalled is passed over. An empty mark
// ends nothing. Blocking (reads /proc); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace jov::rt {

struct RecordedGroup {
  int pgid = 0;                          // the leader's pid
  std::uint64_t leader_start_ticks = 0;  // rt::ProcStat::start_ticks of the leader
};

std::size_t end_leftover_groups(std::span<const RecordedGroup> groups, std::string_view mark);

// Whether the environment `pid` was started with holds `entry` ("NAME=value")
// as one of its entries; false when it cannot be read or is over 16 MiB.
bool environment_holds(int pid, std::string_view entry);

}  // namespace jov::rt
