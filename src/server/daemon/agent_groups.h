// The record of the agent process groups a run has started, kept in
// `<data>/agent-groups`, and the end, at the next start, of what a killed
// run left.
//
//   auto left = end_previous_run_agents(data_dir);     // at start, holding the lock
//   auto record = AgentGroupRecord::start(data_dir);   // then every child is recorded
//   rt::observe_child_groups(record);
//
// Every child the daemon starts (agents, probes, provider checks) leads a
// process group and is sent SIGKILL when the daemon ends (rt/process.h);
// what it started in its group is not. So the groups of the children alive
// now are kept on disk, each with its leader's start time, and every child
// is started with this run's mark in its environment (JOV_AGENT_RUN, a
// random id new at each start of the daemon), which what it starts
// inherits. The next start on the directory ends the members of those
// groups that carry the mark (rt::end_leftover_groups): a group id given
// to someone else's group since, a pid taken by another process, a process
// whose environment cannot be read or was made anew, and a process that
// left its group on purpose are all left alone.
//
// The file: "vize agent groups\n", "boot {boot id}\n" (ticks count from the
// boot: after a reboot nothing recorded lives), "mark {id}\n", then
// "{pgid} {start ticks}\n" per group, in pid order. It is rewritten whole
// (through "agent-groups.tmp" and a rename) at each start and reap of a
// child, so a run killed at any moment leaves one whole version. It is read
// only as a regular file (never through a link, never a FIFO or a device)
// of at most 1 MiB; anything else is passed over with one warning.
//
// Runs under the data directory's lock only (spawn_with holds it), so one
// daemon at a time reads and writes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/process.h"

namespace jov::server::daemon {

// What the start found of the last run's agents: how many groups the file
// named and how many processes were sent SIGKILL, or why the file was
// passed over (a missing file is no reason: a first start, or a clean stop).
struct PreviousRunAgents {
  std::size_t groups = 0;
  std::size_t ended = 0;
  std::optional<std::string> ignored;  // "{path} ...": the file could not be used; nothing was ended
  // The line the start reports, if any: the ended processes, or why the file
  // was passed over (then starting "warning: ").
  std::optional<std::string> note() const;
};

// Reads `<data>/agent-groups` and ends every process left in the groups it
// names (rt::end_leftover_groups). Never fails: a file that cannot be read
// or is not such a record is passed over (`ignored`); one from another boot
// ends nothing. Blocking; call before any child starts.
PreviousRunAgents end_previous_run_agents(const std::filesystem::path& data_dir);

// The record of this run's groups, as an observer of the runtime's children.
// Thread-safe (one lock around the set and the file); a failed write is
// reported once (a warning line) and tried again at the next change.
class AgentGroupRecord : public rt::ChildGroupObserver {
 public:
  // Writes the record with no group, replacing the last run's.
  static std::shared_ptr<AgentGroupRecord> start(const std::filesystem::path& data_dir);

  std::optional<std::pair<std::string, std::string>> environment_mark() const override;
  void started(int pgid, std::uint64_t start_ticks) noexcept override;
  void ended(int pgid) noexcept override;

  // The groups recorded now.
  std::map<int, std::uint64_t> groups() const;

 private:
  AgentGroupRecord(std::filesystem::path data_dir, std::string boot, std::string mark);
  void write_locked() noexcept;

  const std::filesystem::path data_dir_;
  const std::string boot_;
  const std::string mark_;
  mutable std::mutex mu_;
  std::map<int, std::uint64_t> groups_;  // pgid -> the leader's start ticks
  bool warned_ = false;
};

// Keeps a record installed as the runtime's one observer of child groups
// (rt::observe_child_groups) for as long as it lives; uninstalls it when
// destroyed. Move-only through its unique_ptr.
class RecordingChildGroups {
 public:
  static std::unique_ptr<RecordingChildGroups> install(std::shared_ptr<AgentGroupRecord> record);
  RecordingChildGroups(const RecordingChildGroups&) = delete;
  RecordingChildGroups& operator=(const RecordingChildGroups&) = delete;
  ~RecordingChildGroups();

 private:
  RecordingChildGroups() = default;
};

// The file's text for `groups` recorded on boot `boot` by the run marked `mark`.
std::string agent_groups_text(const std::string& boot, const std::string& mark,
                              const std::map<int, std::uint64_t>& groups);

}  // namespace jov::server::daemon
