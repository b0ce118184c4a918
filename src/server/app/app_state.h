// The state every HTTP handler shares.
//
// One AppState is built at start-up and shared read-only by every route
// (std::shared_ptr<const AppState>); its shared members are handles that are
// safe to use from many connections at once. The coordinator's command
// queue is reached through `CommandPorts`, which shutdown closes once the
// HTTP side has stopped, so that the coordinator sees its queue close even
// if a finished connection still holds the router.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/rules/attachment_rules.h"
#include "core/command.h"
#include "core/cross_bot_command.h"
#include "core/store.h"
#include "coordinator/coordinator.h"
#include "proto/ids.h"
#include "rt/blocking.h"
#include "server/app/upload_gate.h"
#include "rt/channel.h"
#include "server/auth/state/auth_state.h"
#include "server/hub/hub.h"
#include "server/hub/team_states.h"
#include "server/config/settings.h"
#include "server/app/snapshot_renders.h"

namespace jov::server::app {

// The sending end of the coordinator's command queue, from the
// coordinator's start until closed. Client commands and management commands
// alike go on this one queue, so that the coordinator carries them out in
// the order they were accepted. Thread-safe; a handler takes its own copy of
// the sender and sends with it.
class CommandPorts {
 public:
  // Hands over the sender once the coordinator runs.
  void open(rt::Sender<coordinator::AcceptedCommand> commands) {
    std::lock_guard lock(mu_);
    commands_.emplace(std::move(commands));
  }

  // A copy of the sender; unset before open and once closed.
  std::optional<rt::Sender<coordinator::AcceptedCommand>> commands() const {
    std::lock_guard lock(mu_);
    return commands_;
  }

  // Drops the sender; later copies are unset.
  void close() {
    std::optional<rt::Sender<coordinator::AcceptedCommand>> commands;
    std::lock_guard lock(mu_);
    commands.swap(commands_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<rt::Sender<coordinator::AcceptedCommand>> commands_;
};

struct AppState {
  std::shared_ptr<hub::Hub> hub;
  proto::ids::ServerId server_id;
  std::string display_name;
  std::shared_ptr<core::Store> store;
  std::shared_ptr<CommandPorts> commands;
  std::shared_ptr<hub::TeamStates> team_states;
  proto::ids::UserId local_user{std::string("local")};
  config::Seconds heartbeat{15};  // 0: no heartbeat
  bool auth_required = false;
  std::shared_ptr<auth::AuthState> auth;  // users, sessions, tickets, pairing
  // The bind host as the daemon names itself (the --bind text, or the
  // address): a Host header naming it is the daemon's own.
  std::string bind_host;
  std::filesystem::path data_dir;  // absolute
  core::AttachmentLimits attachment_limits;
  // The runtime's pool for blocking work (the storage walk); outlives the
  // state's users.
  rt::BlockingPool* blocking = nullptr;
  // The places uploads may take on that pool (upload_gate.h); none: uploads
  // are not bounded (tests that build a state of their own).
  std::shared_ptr<UploadGate> uploads;
  // GET /api/snapshot's renderings, shared by the requests that wait for
  // one (snapshot_renders.h).
  std::shared_ptr<SnapshotRenders> snapshots = std::make_shared<SnapshotRenders>();
  // How long a resource route waits for its change to show in the store.
  std::chrono::milliseconds visibility_timeout{3000};
  // How long a handler waits for its command's place in the coordinator's
  // queue before it answers that the coordinator is busy
  // (server/requests/command_queue.h).
  std::chrono::milliseconds queue_wait{10000};
};

using SharedState = std::shared_ptr<const AppState>;

}  // namespace jov::server::app
