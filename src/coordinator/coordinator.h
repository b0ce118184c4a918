// The coordinator: the one task that owns all live workspace state.
//
// Everything that changes agents, threads, messages, turns, permissions,
// folders, providers, teams and delegations is decided on the coordinator's
// task and written through the `Store` from that task. Other tasks reach it
// only through bounded queues: the accepted commands (client commands,
// `CoreCommand`, and management commands, `CrossBotCommand`, on one queue),
// provider events tagged with their session's key, and the outcomes of
// session spawns. It answers nobody directly: every outcome is published as
// a `CoreEvent` or a `CrossBotEvent`.
//
// Order: the accepted commands take effect in the order they entered their
// queue, whichever of the two kinds they are; a Stop accepted after its
// message is handled after it. Provider events, spawn outcomes and the tick
// interleave with them.
//
// Life: `create` (loads the store) -> `with_workspace_root` ->
// `take_cross_bot_events` -> `spawn_with_cross_bot` (consumes the object and
// starts its task). The task ends when every sender of the command queue is
// gone and the queue is drained; it then sends Shutdown to every live
// session and drops its event senders.
//
// Thread-safety: before the start, the object belongs to its creator; after
// `spawn_with_cross_bot` only the coordinator's task touches the state, and
// there are no locks. Store calls are synchronous calls on that task.
//
// Failure: construction returns the first store error. Afterwards nothing
// ends the task but the closing of the command queue: refusals, store
// and provider failures become core "error" events. Publishing on a closed
// event queue drops the event silently.
//
// The state and the handlers are private to this folder
// (coordinator_impl.h).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "core/command.h"
#include "core/cross_bot_command.h"
#include "core/error.h"
#include "core/provider.h"
#include "core/snapshot.h"
#include "core/store.h"
#include "rt/channel.h"
#include "rt/task.h"

namespace jov::coordinator {

class CoordinatorImpl;

// A command accepted from outside for the coordinator: a client command (the
// command endpoint) or a management command (a person's message, a resource
// route's change). Both travel on the one command queue.
using AcceptedCommand = std::variant<core::CoreCommand, core::CrossBotCommand>;

class Coordinator {
 public:
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  ~Coordinator();

  // Builds the coordinator from the store: repairs interrupted turns, then
  // loads the snapshot, delegations, delegation events, team batches and
  // delivery cursors, in this order; the first store failure is returned and
  // no further call is made. Makes the three internal queues.
  static std::expected<std::unique_ptr<Coordinator>, core::CoreError> create(
      boost::asio::any_io_executor ex, std::shared_ptr<core::Store> store,
      std::shared_ptr<core::ProviderFactory> factory, rt::Sender<core::CoreEvent> events);

  // Sets the agent workspace root (the data directory's "agents").
  Coordinator& with_workspace_root(const std::filesystem::path& root);

  // The cross-bot event receiver; a second call aborts the process with
  // "cross-bot event receiver taken once".
  rt::Receiver<core::CrossBotEvent> take_cross_bot_events();

  struct Started {
    // The command queue (64 entries, first in, first handled). Every copy
    // belongs to the server; the task ends once all are gone.
    rt::Sender<AcceptedCommand> commands;
    rt::Task<void> task;
  };
  // Makes the command queue and starts the coordinator's task on its
  // executor; consumes the coordinator.
  static Started spawn_with_cross_bot(std::unique_ptr<Coordinator> self);

  // The workspace: the live records, with the messages and turns read from
  // the store (not kept in memory); the store's error when they could not be
  // read. Only before the start: afterwards the task owns the live state.
  std::expected<core::WorkspaceSnapshot, core::CoreError> snapshot() const;

 private:
  explicit Coordinator(std::unique_ptr<CoordinatorImpl> impl);

  std::unique_ptr<CoordinatorImpl> impl_;
};

}  // namespace jov::coordinator
