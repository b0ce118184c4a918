// What /proc tells about a process: its group, its state and when it
// started, and which boot this is.
//
//   auto stat = rt::read_proc_stat(pid);
//   if (stat && stat->start_ticks == recorded) ...   // the same process, not a reuse of its pid
//
// A pid names a process only while it lives; the start time (clock ticks
// since boot, field 22 of /proc/<pid>/stat) tells a later process with the
// same pid apart, and the boot id tells one boot's ticks from another's.
//
// Failure: nullopt when the process does not exist (or /proc cannot be
// read). Thread-safe: plain reads of /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jov::rt {

struct ProcStat {
  char state = '?';              // 'R', 'S', 'D', 'Z' (a zombie: ended, not reaped)...
  int pgid = 0;                  // its process group
  std::uint64_t start_ticks = 0; // when it started, in clock ticks since boot
};

std::optional<ProcStat> read_proc_stat(int pid);

// The text of /proc/sys/kernel/random/boot_id (a UUID), new at every boot.
std::optional<std::string> boot_id();

}  // namespace jov::rt
