// Where the daemon's start is, told by the start-up thread to whoever may
// have to give the start up.
//
// The start runs on a thread of its own (server/daemon/run.h) so that a stop
// asked for meanwhile is never held by a step that waits: a file on a slow
// or hung file system, a database another process holds locked. When such
// a step outlasts the shutdown grace, the main routine gives the start up:
// `give_up` names the step it was in, for the message, and undoes what the
// start already made visible to others (control.json, which names a daemon
// that will not answer); the process then ends with the start-up thread
// still in its step.
//
// Threads: every member may be called from any thread. One mutex guards the
// step's name, the given-up flag and what was placed; `place` holds it
// across its rename, so a placement is either done before `give_up` (which
// then removes it) or never done.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace jov::server::daemon {

class StartProgress {
 public:
  // The start enters the step `name` (the phrase its failure would carry:
  // "open SQLite store", "reserve hub sequence").
  void enter(std::string_view name);

  // The step the start is in ("" before its first).
  std::string step() const;

  // Moves the staged file onto `target` (files::place_staged), unless the
  // start has been given up: then the staged file is removed instead and
  // the text is "interrupted". Once placed, a later give_up() removes
  // `target`. With `durable`, the directory is flushed after the move.
  std::expected<void, std::string> place(const std::filesystem::path& staged, const std::filesystem::path& target,
                                         bool durable);

  // Gives the start up: later placements are refused, and what was placed
  // is removed. Returns the step it was in. Call once.
  std::string give_up();

 private:
  mutable std::mutex mu_;
  std::string step_;
  bool given_up_ = false;
  std::vector<std::filesystem::path> placed_;
};

}  // namespace jov::server::daemon
