// CodexProvider: the ProviderFactory for agents of kind codex.
//
// spawn reads the agent's "codex" configuration into CodexSettings, starts
// the app-server child ("app-server" "--stdio", never through a shell),
// performs the handshake ("initialize" as client "jov" 0.0.6, then the
// notification "initialized"), sends SessionReady, and starts the session
// task in the daemon's session group, returning a ChannelProvider over a
// command queue of 16.
//
// Ownership: the session task belongs to `sessions` (a task group the daemon
// stops at shutdown, which ends every session and so every child). A failed
// spawn leaves nothing running: the child is killed with its connection.
//
// Failure: the settings' Unavailable refusals, the connection's Process
// errors, Protocol "initialize failed: {}" / "initialized failed: {}", and
// Unavailable "the daemon is shutting down" once the group has stopped.
//
// Threads: holds only the shared group; spawn may run on several tasks at once.
#pragma once

#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/provider.h"
#include "rt/task_group.h"

namespace jov::providers::codex {

class CodexProvider final : public core::ProviderFactory {
 public:
  explicit CodexProvider(std::shared_ptr<rt::TaskGroup> sessions) : sessions_(std::move(sessions)) {}

  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override;

 private:
  std::shared_ptr<rt::TaskGroup> sessions_;
};

}  // namespace jov::providers::codex
