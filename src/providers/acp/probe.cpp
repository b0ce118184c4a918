/*
 * Runs the discovery probe: it opens a JSON-RPC line channel on the child and starts a peer and a
 * serving loop in a local task group. exchange() then sends initialize and session/new in order,
 * each through ask(), and the two requests share one overall deadline. The answers are read with
 * the message readers and converted into an AcpProbe by capability_names and session_options.
 * Whatever the outcome, the probe then closes the peer, kills the child and stops the group.
 */
#include "providers/acp/probe.h"

#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/rules/workspace.h"
#include "providers/acp/rpc.h"
#include "providers/acp/line_policy.h"
#include "providers/jsonrpc/line_channel.h"
#include "rt/task_group.h"

namespace jov::providers::acp {

namespace asio = boost::asio;

namespace {

using ProbeResult = std::expected<AcpProbe, std::string>;

// Consumes the agent's incoming frames while exchange() waits on its requests. The serve result is
// discarded.
asio::awaitable<void> serve_probe(std::shared_ptr<jsonrpc::Peer> conn, rt::Receiver<jsonrpc::Incoming> items) {
  (void)co_await conn->serve(std::move(items));
}

// One request of the probe, with its own deadline cut to what is left of the
// whole probe's: "{what} timed out" past its own, "ACP discovery timed out"
// past the whole probe's, "{what} failed: {}" for any other failure.
asio::awaitable<std::expected<json::Value, std::string>> ask(jsonrpc::Peer& conn, std::string method,
                                                             json::Value params, std::string_view what,
                                                             const ProbeLimits& limits, rt::TimePoint total_at) {
  // The wait is the smaller of the two remaining spans. With the defaults (10 s each, 12 s in
  // all), if initialize answers after 3 s, session/new gets 9 s, and a timeout then reads "ACP
  // discovery timed out" rather than "ACP session/new timed out". saturating_add keeps very large
  // limits from overflowing the time point.
  const rt::TimePoint now = rt::Clock::now();
  const rt::TimePoint own_at = rt::saturating_add(now, limits.request);
  const bool total_first = total_at < own_at;
  auto reply =
      co_await conn.request_and_wait(std::move(method), std::move(params), (total_first ? total_at : own_at) - now);
  if (reply) co_return std::move(*reply);
  if (reply.error().kind == RpcError::Kind::deadline) {
    co_return std::unexpected(total_first ? std::string("ACP discovery timed out") : fmt::format("{} timed out", what));
  }
  co_return std::unexpected(fmt::format("{} failed: {}", what, reply.error().to_string()));
}

asio::awaitable<ProbeResult> exchange(std::shared_ptr<jsonrpc::Peer> conn, std::string cwd, ProbeLimits limits) {
  // One deadline covers both requests, fixed before the first is sent.
  const rt::TimePoint total_at = rt::saturating_add(rt::Clock::now(), limits.total);
  json::Value init_params = initialize_params("jov-acp-discovery", "0.1.0");
  auto init = co_await ask(*conn, "initialize", std::move(init_params), "ACP initialize", limits, total_at);
  if (!init) co_return std::unexpected(std::move(init.error()));
  auto answer = read_initialize_answer(*init);
  if (!answer) co_return std::unexpected(fmt::format("ACP initialize failed: {}", answer.error()));

  json::Value new_params = new_session_params(cwd);
  auto created = co_await ask(*conn, "session/new", std::move(new_params), "ACP session/new", limits, total_at);
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto session = read_new_session_answer(*created);
  if (!session) co_return std::unexpected(fmt::format("ACP session/new failed: {}", session.error()));

  AcpProbe probe;
  // Any version is accepted. Values above 65535 are saturated, so 70000 is stored as 65535.
  probe.protocol_version = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(answer->protocol_version, std::numeric_limits<std::uint16_t>::max()));
  probe.agent_name = answer->agent_name;
  probe.agent_version = answer->agent_version;
  probe.capabilities = capability_names(*answer);
  // config_options stays empty when the agent sent no configOptions.
  if (session->config_options) probe.config_options = session_options(*session->config_options);
  co_return probe;
}

}  // namespace

std::vector<std::string> capability_names(const InitializeAnswer& a) {
  std::vector<std::string> names;
  if (a.load_session) names.emplace_back("loadSession");
  if (a.image) names.emplace_back("image");
  if (a.audio) names.emplace_back("audio");
  if (a.embedded_context) names.emplace_back("embeddedContext");
  if (a.session_list) names.emplace_back("sessionList");
  return names;
}

std::vector<AcpConfigOption> session_options(const std::vector<SessionConfigOption>& options) {
  std::vector<AcpConfigOption> out;
  out.reserve(options.size());
  for (const auto& o : options) {
    AcpConfigOption c;
    c.id = o.id;
    c.name = o.name;
    // Not a plain assignment: GCC 12 at -O2 wrongly warns that the fresh
    // optional's flag may be read uninitialised.
    if (o.description) c.description.emplace(*o.description);
    // Only select options carry choices and a current value.
    if (o.kind == "select") {
      for (const auto& choice : o.choices) c.options.emplace_back(choice.value, choice.name);
      c.current_value = o.current_value;
    }
    // Any other or missing category stays other.
    if (o.category == "model") c.category = AcpConfigCategory::model;
    if (o.category == "thought_level") c.category = AcpConfigCategory::thought_level;
    out.push_back(std::move(c));
  }
  return out;
}

asio::awaitable<std::expected<AcpProbe, std::string>> probe_session_config_options(rt::Child child,
                                                                                   std::filesystem::path cwd,
                                                                                   ProbeLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  // The directory sent in session/new is made absolute first.
  const std::filesystem::path dir = core::absolute_path(cwd);
  rt::TaskGroup tasks(ex);
  auto channel = jsonrpc::open_channel(std::move(child), kAcpPolicy, tasks);
  // A failure to open the channel returns that error's text directly.
  if (!channel) co_return std::unexpected(channel.error().to_string());

  auto conn = std::make_shared<jsonrpc::Peer>(kAcpPolicy, channel->input);
  auto [inbox, items] = jsonrpc::queue_inbox(ex, kAcpPolicy.inbound_capacity);
  (void)conn->start(tasks, std::move(channel->output), std::move(inbox), channel->end);
  tasks.spawn(serve_probe(conn, std::move(items)), "acp probe serve");
  ProbeResult result = co_await exchange(conn, dir.string(), limits);

  // Teardown follows every result of exchange(). The peer is closed, the agent is killed and a
  // wait is attempted on it, and the group is stopped with zero grace so its tasks are aborted
  // rather than awaited.
  conn->close();
  channel->child.kill();
  (void)channel->child.try_wait();
  co_await tasks.stop(std::chrono::milliseconds(0));
  co_return result;
}

}  // namespace jov::providers::acp
