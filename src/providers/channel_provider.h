// ChannelProvider: the handle through which the coordinator reaches one live
// agent session, whatever its kind.
//
// The handle holds the id of the agent the session serves and the sending end
// of the session's bounded command queue; the session task owns the receiving
// end. The factory that starts a session creates the queue (its capacity
// depends on the kind) and hands the handle out boxed as a core::Provider.
//
// Ownership: nothing but the handle holds the sending end, so dropping the
// handle closes the queue, and the session treats a closed queue as its end.
// The handle must outlive a send() in progress.
//
// Threads: immutable after construction; send() may run from several tasks at
// once (each send works on its own copy of the sending end). Commands are
// delivered in the order they were queued.
//
// Failure: send() fails only when the session has ended (its receiving end is
// gone): Unavailable "provider {agent} channel closed", the command dropped.
#pragma once

#include <cstddef>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/ids.h"
#include "core/provider.h"
#include "rt/channel.h"

namespace jov::providers {

// Command queue capacities per session kind.
inline constexpr std::size_t fake_command_capacity = 64;
inline constexpr std::size_t codex_command_capacity = 16;
inline constexpr std::size_t acp_command_capacity = 32;

// The error of a send to a session that has ended.
core::ProviderError channel_closed(const core::AgentId& agent);

class ChannelProvider final : public core::Provider {
 public:
  ChannelProvider(core::AgentId agent_id, rt::Sender<core::ProviderCommand> commands)
      : agent_id_(std::move(agent_id)), commands_(std::move(commands)) {}

  const core::AgentId& agent_id() const override { return agent_id_; }

  // Waits for room in the queue (no limit: back-pressure on the caller), then
  // queues the command. Success means only that the command was queued.
  boost::asio::awaitable<std::expected<void, core::ProviderError>> send(core::ProviderCommand command) override;

 private:
  const core::AgentId agent_id_;
  const rt::Sender<core::ProviderCommand> commands_;
};

}  // namespace jov::providers
