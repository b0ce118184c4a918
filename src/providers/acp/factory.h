// AcpProviderFactory: starts a live session for an agent configured to run
// an Agent Client Protocol program.
//
//   auto acp = std::make_shared<acp::AcpProviderFactory>(runtime.executor());
//   Registry registry(catalog, codex, acp, fake);          // kind factories
//   ...
//   co_await acp->stop(grace);                             // daemon shutdown
//
// spawn() starts the configured command (never through a shell) in the
// configured working directory made absolute, with the configured
// environment added, builds its line transport, starts the session's
// connection task in the factory's group and waits for the handshake: at
// most 12 s in all. It returns the session's ChannelProvider (command queue
// of 32), or the error, leaving nothing running and keeping no event sender.
//
// Ownership: the factory's TaskGroup owns every session's connection task,
// and each connection task owns its agent process and its own group of
// tasks. stop() asks every session to end and, after `grace`, aborts those
// still running, which kills and reaps their agents; destroying the factory
// aborts them without waiting. So no agent outlives the factory, and the
// daemon keeps the factory until its runtime stops.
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
  explicit AcpProviderFactory(boost::asio::any_io_executor ex, AcpLimits limits = {});
  ~AcpProviderFactory() override;

  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override;

  // Ends every session: asks, waits up to `grace`, then aborts the rest.
  // Returns how many ignored even the abort (0 normally).
  boost::asio::awaitable<std::size_t> stop(rt::Duration grace);

  // Sessions whose connection task still runs.
  std::size_t live_sessions() const { return sessions_.size(); }

 private:
  boost::asio::any_io_executor ex_;
  AcpLimits limits_;
  rt::TaskGroup sessions_;
};

}  // namespace jov::providers::acp
