/*
 * Builds a Codex provider for one agent: settings are read from the agent record, an app-server
 * child is started, and a Session takes over the connection and the event sender. The handshake
 * runs on that session's connection. Only then is Session::run handed to the shared group,
 * together with the child's inbound stream and the receiving end of a command queue. The caller
 * gets a ChannelProvider that feeds that queue.
 */
#include "providers/codex/factory.h"

#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "providers/channel_provider.h"
#include "providers/codex/client.h"
#include "providers/codex/protocol.h"
#include "providers/codex/session.h"
#include "providers/codex/settings.h"

namespace jov::providers::codex {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> CodexProvider::spawn(
    const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) {
  auto settings = CodexSettings::from_agent(agent);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  const auto ex = co_await asio::this_coro::executor;
  auto started = co_await Connection::spawn_child(ex, settings->program, settings->args, settings->cwd,
                                        settings->program_origin, settings->write_deadline);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Copied out before the settings are moved into the Session on the next line, because both are
  // still needed afterwards.
  const core::AgentId agent_id = agent.id;
  const rt::Duration request_timeout = settings->request_timeout;
  auto session = std::make_unique<Session>(std::move(*settings), std::move(started->connection), events);

  auto initialized =
      co_await session->connection().request_timeout("initialize", initialize_params("jov", "0.0.6"), request_timeout);
  // Each failure return from here until the hand-off destroys the local Session, and the
  // connection it owns, before anything has been given to the group.
  if (!initialized) {
    co_return std::unexpected(
        core::ProviderError::protocol(fmt::format("initialize failed: {}", initialized.error().message())));
  }
  auto announced = co_await session->connection().notify("initialized", std::nullopt);
  if (!announced) {
    co_return std::unexpected(core::ProviderError::protocol(fmt::format("initialized failed: {}", announced.error())));
  }

  // The send's result is discarded, so a closed event channel does not stop the spawn.
  core::ProviderEvent ready = core::provider_event::SessionReady{agent_id.str()};
  (void)co_await events.send(std::move(ready));

  auto [commands, inbox] = rt::channel<core::ProviderCommand>(ex, codex_command_capacity);
  if (!sessions_->spawn(Session::run(std::move(session), std::move(inbox), std::move(started->inbound)),
                        fmt::format("codex session {}", agent_id))) {
    co_return std::unexpected(core::ProviderError::unavailable("the daemon is shutting down"));
  }
  co_return std::unique_ptr<core::Provider>(std::make_unique<ChannelProvider>(agent_id, std::move(commands)));
}

}  // namespace jov::providers::codex
