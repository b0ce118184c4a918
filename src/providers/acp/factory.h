// AcpProviderFactory: starts a live session for an agent configured to run
// an Agent Client Protocol program.
//
//   auto sessions = std::make_shared<rt::TaskGroup>(ex);   // the daemon's
//   auto acp = std::make_shared<acp::AcpProviderFactory>(ex, sessions);
//   Registry registry(catalog, codex, acp, fake);          // kind factories
//   ...
//   co_await sessions->stop(grace);                        // daemon shutdown
//
// spawn() starts the configured command (never through a shell) in the
// configured working directory made absolute, with the configured
// environment added, builds its line transport, starts the session's
// connection task in the factory's group and waits for the handshake: at
// most 12 s in all. It returns the session's ChannelProvider (command queue
// of 32), or the error, leaving nothing running and keeping no event sender.
//
// Ownership: the `sessions` group (the daemon's, shared with the other
// session kinds) owns every session's connection task, and each connection
// task owns its agent process and its own group of tasks. Stopping the group
// asks every session to end and, after its grace, aborts those still
// running, which kills and reaps their agents: no agent outlives the group.
//
// Threads: spawn() and stop() may be called from any task at once.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/agent.h"
#include "core/error.h"
#include "core/provider.h"
#include "providers/acp/session.h"
#include "rt/channel.h"
#include "rt/task_group.h"

namespace jov::providers::acp {

class AcpProviderFactory final : public core::ProviderFactory {
 public:
  AcpProviderFactory(boost::asio::any_io_executor ex, std::shared_ptr<rt::TaskGroup> sessions, AcpLimits limits = {});

  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<rt::TaskGroup> sessions_;
  AcpLimits limits_;
};

}  // namespace jov::providers::acp
