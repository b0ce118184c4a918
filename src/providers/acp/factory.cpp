/*
 * Builds an ACP provider for an agent record. It starts the configured program in the agent's
 * absolute cwd, opens a JSON-RPC channel over it, and spawns a connection task in the sessions
 * group that takes the transport and the session's channels. spawn then waits, up to the handshake
 * limit, for that task's handshake reply, and on success returns a ChannelProvider that forwards
 * commands to the task. On a handshake failure it signals abandon and waits for the task's
 * finished event before returning the error.
 */
#include "providers/acp/factory.h"

#include <utility>

#include <fmt/format.h>

#include "core/rules/workspace.h"
#include "providers/acp/timing.h"
#include "providers/acp/line_policy.h"
#include "providers/agent_program.h"
#include "providers/channel_provider.h"
#include "rt/oneshot.h"

namespace jov::providers::acp {

namespace asio = boost::asio;

AcpProviderFactory::AcpProviderFactory(asio::any_io_executor ex, std::shared_ptr<rt::TaskGroup> sessions,
                                       AcpLimits limits)
    : ex_(std::move(ex)), sessions_(std::move(sessions)), limits_(limits) {}

asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> AcpProviderFactory::spawn(
    const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) {
  using Result = std::expected<std::unique_ptr<core::Provider>, core::ProviderError>;
  // Only the Acp alternative of the agent's config is accepted; any other gives an unavailable
  // error before anything starts.
  const auto* config = std::get_if<core::AgentConfig::Acp>(&agent.config.value);
  if (config == nullptr) {
    co_return Result(std::unexpected(
        core::ProviderError::unavailable(fmt::format("agent {} is not configured as an ACP agent", agent.id.str()))));
  }
  const core::AgentId agent_id = agent.id;
  const std::filesystem::path cwd = core::absolute_path(config->cwd);
  auto child = co_await start_agent_program(ex_, config->command, config->args, cwd, env_pairs(config->env));
  if (!child) {
    // Names the field that chose the program, and where a relative path was
    // looked for (the agent runs in its cwd).
    const bool relative = config->command.find('/') != std::string::npos && !config->command.starts_with('/');
    const std::string where = relative ? fmt::format(", relative to {}", cwd.string()) : std::string();
    co_return Result(std::unexpected(core::ProviderError::process(fmt::format(
        "failed to spawn ACP agent {} (the agent's `command`{}): {}", config->command, where, child.error().message()))));
  }
  auto tasks = std::make_shared<rt::TaskGroup>(ex_);
  const AcpTiming timing = AcpTiming::from_env();
  jsonrpc::Policy policy = kAcpPolicy;
  // Only the write deadline comes from the environment timing; the rest of the policy stays as
  // kAcpPolicy.
  policy.write_deadline = timing.write_deadline;
  auto transport = jsonrpc::open_channel(std::move(*child), policy, *tasks);
  if (!transport) co_return Result(std::unexpected(transport.error()));

  auto [command_tx, command_rx] = rt::channel<core::ProviderCommand>(ex_, acp_command_capacity);
  auto provider = std::make_unique<ChannelProvider>(agent_id, std::move(command_tx));
  auto [reply_tx, reply_rx] = rt::oneshot<HandshakeReply>(ex_);
  auto [abandon_tx, abandon_rx] = rt::channel<bool>(ex_, 1);
  rt::Event finished(ex_);

  SessionParts parts{std::move(*transport),
                     tasks,
                     agent_id,
                     std::move(events),
                     std::move(command_rx),
                     std::move(reply_tx),
                     std::move(abandon_rx),
                     finished,
                     cwd,
                     timing,
                     AcpSessionSettings::from_config(agent.config),
                     limits_};
  // A refused spawn is reported with the same error text as a connection that closed before the
  // handshake.
  if (!sessions_->spawn(connection_task(std::move(parts)), "acp session")) {
    co_return Result(
        std::unexpected(core::ProviderError::process("ACP connection closed before the handshake completed")));
  }

  // One pick against the deadline: a reply that comes as it passes is either
  // taken here or left unread.
  auto reply = co_await reply_rx.recv_until(rt::saturating_add(rt::Clock::now(), limits_.handshake));
  std::optional<core::ProviderError> failure;
  if (!reply) {
    // Example: a 30000 ms limit reports "timed out after 30s"; a limit under one second reports
    // 0s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limits_.handshake).count();
    failure = core::ProviderError::process(fmt::format("ACP handshake timed out after {}s", secs));
  } else if (!*reply) {
    failure = core::ProviderError::process("ACP connection closed before the handshake completed");
  } else if (!**reply) {
    failure = (**reply).error();
  }
  if (!failure) co_return Result(std::unique_ptr<core::Provider>(std::move(provider)));

  // The connection task ends at once, killing the agent.
  (void)abandon_tx.try_send(true);
  // Waiting on finished makes sure the connection task has ended before the error is returned.
  co_await finished.wait();
  co_return Result(std::unexpected(std::move(*failure)));
}

}  // namespace jov::providers::acp
