#include "providers/channel_provider.h"

#include <fmt/format.h>

namespace jov::providers {

core::ProviderError channel_closed(const core::AgentId& agent) {
  return core::ProviderError::unavailable(fmt::format("provider {} channel closed", agent.str()));
}

boost::asio::awaitable<std::expected<void, core::ProviderError>> ChannelProvider::send(core::ProviderCommand command) {
  // A copy of its own lets concurrent sends from several tasks each use one
  // sender object exclusively.
  rt::Sender<core::ProviderCommand> commands = commands_;
  auto queued = co_await commands.send(std::move(command));
  if (!queued) co_return std::unexpected(channel_closed(agent_id_));
  co_return std::expected<void, core::ProviderError>{};
}

}  // namespace jov::providers
