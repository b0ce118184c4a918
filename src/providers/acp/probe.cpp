#include "providers/acp/probe.h"

#include <limits>
#include <memory>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/rules/workspace.h"
#include "providers/acp/rpc.h"
#include "providers/acp/transport.h"
#include "rt/task_group.h"
#include "rt/timeout.h"

namespace jov::providers::acp {

namespace asio = boost::asio;

namespace {

using ProbeResult = std::expected<AcpProbe, std::string>;

asio::awaitable<void> serve_probe(std::shared_ptr<RpcConnection> conn, LineStream stream) {
  (void)co_await conn->serve(std::move(stream));
}

asio::awaitable<ProbeResult> exchange(std::shared_ptr<RpcConnection> conn, std::string cwd, rt::Duration limit) {
  json::Value init_params = initialize_params("jov-acp-discovery", "0.1.0");
  auto init_request = conn->request("initialize", std::move(init_params));
  auto init = co_await rt::timeout(limit, std::move(init_request));
  if (!init) co_return std::unexpected(std::string("ACP initialize timed out"));
  if (!*init) co_return std::unexpected(fmt::format("ACP initialize failed: {}", init->error().to_string()));
  auto answer = read_initialize_answer(**init);
  if (!answer) co_return std::unexpected(fmt::format("ACP initialize failed: {}", answer.error()));

  json::Value new_params = new_session_params(cwd);
  auto new_request = conn->request("session/new", std::move(new_params));
  auto created = co_await rt::timeout(limit, std::move(new_request));
  if (!created) co_return std::unexpected(std::string("ACP session/new timed out"));
  if (!*created) co_return std::unexpected(fmt::format("ACP session/new failed: {}", created->error().to_string()));
  auto session = read_new_session_answer(**created);
  if (!session) co_return std::unexpected(fmt::format("ACP session/new failed: {}", session.error()));

  AcpProbe probe;
  probe.protocol_version = static_cast<std::uint16_t>(
      std::min<std::uint64_t>(answer->protocol_version, std::numeric_limits<std::uint16_t>::max()));
  probe.agent_name = answer->agent_name;
  probe.agent_version = answer->agent_version;
  probe.capabilities = capability_names(*answer);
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
    if (o.kind == "select") {
      for (const auto& choice : o.choices) c.options.emplace_back(choice.value, choice.name);
      c.current_value = o.current_value;
    }
    if (o.category == "model") c.category = AcpConfigCategory::model;
    if (o.category == "thought_level") c.category = AcpConfigCategory::thought_level;
    out.push_back(std::move(c));
  }
  return out;
}

asio::awaitable<std::expected<AcpProbe, std::string>> probe_session_config_options(ChildProcess child,
                                                                                   std::filesystem::path cwd,
                                                                                   ProbeLimits limits) {
  const auto ex = co_await asio::this_coro::executor;
  const std::filesystem::path dir = core::absolute_path(cwd);
  rt::TaskGroup tasks(ex);
  auto transport = line_transport(std::move(child), tasks);
  if (!transport) co_return std::unexpected(transport.error().to_string());

  auto conn = std::make_shared<RpcConnection>("jov-acp-discovery", transport->sink);
  tasks.spawn(serve_probe(conn, std::move(transport->stream)), "acp probe serve");
  auto talk = exchange(conn, dir.string(), limits.request);
  auto result = co_await rt::timeout(limits.total, std::move(talk));

  conn->close();
  transport->child.kill();
  (void)transport->child.try_wait();
  co_await tasks.stop(std::chrono::milliseconds(0));
  if (!result) co_return std::unexpected(std::string("ACP discovery timed out"));
  co_return std::move(*result);
}

}  // namespace jov::providers::acp
