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
// (through "agent-groups.tmp" and a rename) after the starts and reaps of
// children, so a run killed at any moment leaves one whole version. It is
// read only as a regular file (never through a link, never a FIFO or a
// device) of at most 1 MiB; anything else is passed over with one warning.
//
// Who writes, and when: one writer thread of the record's own. A start or
// a reap only changes the set in memory and wakes the writer, which writes
// the latest set and then looks again, so changes that come during a write
// go out together in the next one. So a reap, which may come on a runtime
// thread, never writes or waits for the disk, and a start waits only on its
// spawning thread (below). A runtime thread waits for the disk once, at the
// daemon's end: the main routine's shutdown, on its runtime thread, destroys
// the RecordingChildGroups after the sessions' stop, and stop() there joins
// the writer, which ends the write under way, if any, and writes again
// until nothing changed since its last write (what the stop found, and a
// start or reap that came meanwhile). So that wait is as long as two
// rewrites of the small file (a temporary file and a rename, never flushed
// to the disk), more only while children start or end during them; no
// other runtime thread waits for it meanwhile. start() writes the empty record on the
// calling thread (the start-up thread). Without a writer thread (it could
// not be made), every change is written by the thread that makes it, a
// runtime thread's reap included.
//
// What the record guarantees: a child's group is on disk before the
// child's start completes. The observer hears of the start on the spawning
// thread (rt/process.h), and started() holds that thread until a write
// that holds the group has ended, so the caller gets the child, and the
// daemon speaks to it, only once the group is recorded. A daemon killed
// earlier than that kills the child too (its parent-death signal); only
// what the child started on its own in the few moments since its exec,
// before it was spoken to, could outlive it unrecorded. A reap is written
// soon after, not before it completes: a group recorded after its end is
// harmless (the next start checks each member's start time and mark).
//
// Runs under the data directory's lock only (spawn_with holds it), so one
// daemon at a time reads and writes the file; the writer's last write comes
// before the lock is released (RecordingChildGroups stops it first).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  bool unwritable = false;             // a directory stands there: this run cannot record its groups either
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
// Thread-safe: one lock around the set and the writer's state, never held
// for a write. A failed write is reported once (a warning line) and tried
// again at the next change; a directory standing at the path was reported
// by end_previous_run_agents already, and is not reported again.
class AgentGroupRecord : public rt::ChildGroupObserver {
 public:
  // Writes the record with no group, replacing the last run's, on the
  // calling thread, then starts the writer (without a thread, every change
  // is written on the thread that makes it).
  static std::shared_ptr<AgentGroupRecord> start(const std::filesystem::path& data_dir);
  // stop()s.
  ~AgentGroupRecord() override;

  std::optional<std::pair<std::string, std::string>> environment_mark() const override;
  // Returns once a write holding the group has ended (or failed); at once
  // when stopped.
  void started(int pgid, std::uint64_t start_ticks) noexcept override;
  // Returns at once; the writer writes the change soon.
  void ended(int pgid) noexcept override;

  // Writes what changed since the last write, then ends the writer and
  // waits for it; starts and reaps after it returns are not recorded (nor
  // waited for). Blocks its caller for the writer's write under way, if
  // any, and its last write (more only while starts and reaps keep coming;
  // none is flushed to the disk); the daemon calls it once, at its end, from
  // the main routine's runtime thread. Idempotent, from one thread at a
  // time; not from the writer (nothing it calls stops it).
  void stop() noexcept;

  // The groups recorded now (in memory).
  std::map<int, std::uint64_t> groups() const;

 private:
  AgentGroupRecord(std::filesystem::path data_dir, std::string boot, std::string mark);
  void changed_locked() noexcept;  // mu_ held
  void write_loop() noexcept;
  void write(const std::string& text) noexcept;  // only one caller at a time: the writer, or a holder of mu_ without one

  const std::filesystem::path data_dir_;
  const std::string boot_;
  const std::string mark_;
  mutable std::mutex mu_;
  std::condition_variable wake_writer_;  // a change, or the stop
  std::condition_variable written_;      // a write has ended, or the writer has
  std::map<int, std::uint64_t> groups_;  // pgid -> the leader's start ticks
  std::uint64_t version_ = 0;            // counts the changes to groups_
  std::uint64_t written_version_ = 0;    // the version the last ended write held
  bool stopping_ = false;                // the writer writes what is left and ends
  bool stopped_ = false;                 // no write comes any more
  std::thread writer_;        // joined by stop()
  bool has_writer_ = false;  // set by start(), before anyone else sees the record
  bool warned_ = false;  // the last write failed and was reported; the writer's (or mu_'s without one)
};

// Keeps a record installed as the runtime's one observer of child groups
// (rt::observe_child_groups) for as long as it lives; when destroyed,
// uninstalls it and stops its writer (the last write ends first, on the
// destroying thread's time, as stop() says: destroy it before releasing the
// data directory's lock). Move-only through its unique_ptr.
class RecordingChildGroups {
 public:
  static std::unique_ptr<RecordingChildGroups> install(std::shared_ptr<AgentGroupRecord> record);
  RecordingChildGroups(const RecordingChildGroups&) = delete;
  RecordingChildGroups& operator=(const RecordingChildGroups&) = delete;
  ~RecordingChildGroups();

 private:
  explicit RecordingChildGroups(std::shared_ptr<AgentGroupRecord> record) : record_(std::move(record)) {}
  std::shared_ptr<AgentGroupRecord> record_;
};

// The file's text for `groups` recorded on boot `boot` by the run marked `mark`.
std::string agent_groups_text(const std::string& boot, const std::string& mark,
                              const std::map<int, std::uint64_t>& groups);

}  // namespace jov::server::daemon
