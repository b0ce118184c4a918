// Start-up and ordered shutdown of the daemon.
//
// The start is in two halves. `prepare_start` builds everything in named
// steps, in a fixed order: prepare the data directory (directories, lock,
// server id), decide the exposure (bind class and authentication), size the
// hub, bind the listener, open the store (with provider seeding), open the
// hub (event numbers), build the coordinator (session group, provider
// factory), build the app state (team-state table, authentication state,
// router), write control.json. Its steps wait on files and the database, so
// it runs on a thread of its own and tells a StartProgress which step it is
// in (server/daemon/start_progress.h). A failure returns the error with its
// context chain under "start jovd"; nothing has been started then, and
// everything built so far (the lock included) is released. Then
// `start_prepared`, on the runtime, starts the three long-lived tasks: the
// event forwarder, the coordinator and the HTTP server, in that order, so no
// event and no request arrives before its consumer exists.
//
// `ServerHandle::shutdown` stops in order: close the hub (open event streams
// end once they have sent what they hold), stop the HTTP server and join it
// (its stop is bounded by the grace and forces the rest closed itself),
// close the coordinator's command queue and join it, join the forwarder
// (each join bounded by the shutdown grace, then aborted), remove
// control.json, release the lock.
//
// The handle belongs to the main routine's task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "rt/blocking.h"
#include "proto/ids.h"
#include "rt/oneshot.h"
#include "rt/task.h"
#include "rt/task_group.h"
#include "server/app/app_state.h"
#include "server/auth/state/auth_state.h"
#include "server/config/command_line.h"
#include "server/daemon/agent_groups.h"
#include "server/daemon/data_lock.h"
#include "server/daemon/start_progress.h"
#include "server/hub/hub.h"

namespace jov::server::daemon {

class ServerHandle {
 public:
  ServerHandle(ServerHandle&&) = default;
  ServerHandle& operator=(ServerHandle&&) = delete;
  ~ServerHandle() = default;

  const http::Endpoint& bound() const { return bound_; }
  const proto::ids::ServerId& server_id() const { return server_id_; }
  bool auth_required() const { return auth_required_; }
  // The pairing code people can type now, if any.
  std::optional<std::string> pairing_code() const { return auth_->current_code(); }

  // What the start did about an earlier run's agents, to report after the
  // banner: the processes it ended, or why it could not look.
  const std::optional<std::string>& previous_run_note() const { return previous_run_note_; }

  // The ordered shutdown; call once.
  boost::asio::awaitable<void> shutdown();

 private:
  friend class Startup;  // prepare_start's steps, in daemon.cpp
  ServerHandle() = default;

  std::optional<rt::OneshotSender<bool>> http_trigger_;
  std::shared_ptr<hub::Hub> hub_;
  std::shared_ptr<app::CommandPorts> ports_;
  std::optional<rt::Sender<coordinator::AcceptedCommand>> commands_;
  rt::Task<void> http_task_;
  rt::Task<void> coordinator_task_;
  rt::Task<void> forwarder_task_;
  // Every agent session task (and through it every agent child process).
  std::shared_ptr<rt::TaskGroup> sessions_;
  std::optional<DataDirLock> lock_;
  // Every child's group recorded in the data directory; after the lock so
  // that it stops before the lock goes.
  std::unique_ptr<RecordingChildGroups> recording_;
  std::optional<std::string> previous_run_note_;
  config::Seconds grace_{5};
  http::Endpoint bound_;
  proto::ids::ServerId server_id_;
  bool auth_required_ = false;
  std::shared_ptr<auth::AuthState> auth_;
  std::filesystem::path data_dir_;  // holds control.json until shutdown
};

class Startup;  // daemon.cpp

// A start whose steps have all run: everything built, the lock held,
// control.json written, nothing running yet. Dropping it releases all of
// it, the lock last.
class PreparedStart {
 public:
  PreparedStart(PreparedStart&&) noexcept;
  PreparedStart& operator=(PreparedStart&&) noexcept;
  ~PreparedStart();

 private:
  friend base::Result<PreparedStart> prepare_start(boost::asio::any_io_executor, rt::BlockingPool&,
                                                   const config::Config&, const config::ServerOptions&, StartProgress&);
  friend ServerHandle start_prepared(PreparedStart prepared);
  explicit PreparedStart(std::unique_ptr<Startup> startup);

  std::unique_ptr<Startup> startup_;
};

// Runs the start's steps, telling `progress` each step it enters. Blocking
// (files, the database): for a thread of its own, not the runtime's. What
// it builds is bound to `ex` (the runtime's executor) and hands blocking
// work to `blocking` (the runtime's pool); both outlive it, and `config`,
// `options` and `progress` outlive the result.
base::Result<PreparedStart> prepare_start(boost::asio::any_io_executor ex, rt::BlockingPool& blocking,
                                          const config::Config& config, const config::ServerOptions& options,
                                          StartProgress& progress);

// Starts the forwarder, the coordinator and the HTTP server; cannot fail.
// Call on the runtime (the main routine's task).
ServerHandle start_prepared(PreparedStart prepared);

// Waits for the task for at most `grace`; otherwise prints "warning: {name}
// did not stop within {grace}s; aborting task", aborts it and waits 500 ms
// more. The outcome is discarded either way.
boost::asio::awaitable<void> join_with_grace(config::Seconds grace, const rt::Task<void>& task, std::string_view name);

}  // namespace jov::server::daemon
