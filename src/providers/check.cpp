#include "providers/check.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/text.h"
#include "providers/codex/client.h"
#include "providers/codex/protocol.h"
#include "providers/discovery.h"
#include "rt/timeout.h"

namespace jov::providers::check {

namespace asio = boost::asio;

CheckOutcome CheckOutcome::failed(std::string error) {
  CheckOutcome out;
  out.error = std::move(error);
  return out;
}

std::vector<std::string> levels_of(const std::vector<core::ModelOption>& models) {
  std::vector<std::string> out;
  for (const core::ModelOption& model : models) {
    for (const core::ReasoningEffort& level : model.supported_reasoning) {
      if (std::ranges::find(out, level.text()) == out.end()) out.push_back(level.text());
    }
  }
  return out;
}

namespace {

std::string codex_program(const std::optional<std::string>& command) {
  if (command && !base::trim_unicode(*command).empty()) return *command;
  const char* env = std::getenv("JOV_CODEX_BIN");
  if (env != nullptr && base::is_valid_utf8(env)) return env;
  return "codex";
}

std::filesystem::path check_dir() {
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (!ec) return here;
  return std::filesystem::temp_directory_path(ec);
}

}  // namespace

asio::awaitable<CheckOutcome> check_codex(std::optional<std::string> command, rt::Duration timeout) {
  const auto ex = co_await asio::this_coro::executor;
  auto started = codex::Connection::spawn_child(ex, codex_program(command), {"app-server", "--stdio"}, check_dir());
  if (!started) co_return CheckOutcome::failed(started.error().to_string());
  codex::Connection& conn = *started->connection;

  auto init = co_await rt::timeout(timeout, conn.request("initialize", codex::initialize_params("jov-check", "0.0.6")));
  if (!init) co_return CheckOutcome::failed("codex initialize timed out");
  if (!*init) co_return CheckOutcome::failed(fmt::format("codex initialize failed: {}", init->error().message()));
  (void)co_await conn.notify("initialized", std::nullopt);
  std::string user_agent;
  if (const json::Value* ua = (*init)->find("userAgent"); ua != nullptr && ua->is_string()) user_agent = ua->as_string();

  auto listed = co_await rt::timeout(timeout, conn.request("model/list", json::Value(json::Object{})));
  if (!listed) co_return CheckOutcome::failed("codex model/list timed out");
  if (!*listed) co_return CheckOutcome::failed(fmt::format("codex model/list failed: {}", listed->error().message()));
  std::vector<core::ModelOption> models = discovery::parse_codex_models(**listed);
  if (models.empty()) co_return CheckOutcome::failed("codex model/list returned no models");

  CheckOutcome out;
  out.ok = true;
  out.agent_name = "Codex";
  if (!base::trim_unicode(user_agent).empty()) out.agent_version = user_agent;
  out.thought_levels = levels_of(models);
  out.models = std::move(models);
  co_return out;
}

}  // namespace jov::providers::check
