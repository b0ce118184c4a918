/*
 * Starts a Codex app-server once to learn its user agent and model list, for checks rather than
 * sessions. codex_probe spawns the child, performs the initialize handshake, sends "initialized"
 * and then asks for "model/list", each request under the same timeout. codex_probe_dir chooses the
 * directory the child runs in.
 */
#include "providers/codex/probe.h"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "providers/codex/client.h"
#include "providers/codex/protocol.h"
#include "providers/checks/probe_setup.h"
#include "providers/model_lists.h"

namespace jov::providers::codex {

namespace asio = boost::asio;

std::filesystem::path codex_probe_dir() {
  // The error_code overload keeps an unreadable current directory from throwing, and any error
  // falls back to the temporary directory.
  std::error_code ec;
  auto here = std::filesystem::current_path(ec);
  if (!ec) return here;
  return checks::temp_dir();
}

asio::awaitable<std::expected<CodexProbe, std::string>> codex_probe(std::string program, std::filesystem::path cwd,
                                                                    std::string client_name,
                                                                    rt::Duration request_timeout) {
  const auto ex = co_await asio::this_coro::executor;
  std::vector<std::string> args{"app-server", "--stdio"};
  auto started = co_await Connection::spawn_child(ex, program, std::move(args), cwd);
  if (!started) co_return std::unexpected(started.error().to_string());
  // The reference stays valid because `started` lives until the coroutine returns.
  Connection& conn = *started->connection;

  // Each request bounded by its own deadline: the answer is taken, or the
  // request is given up with nothing taken.
  json::Value init_params = initialize_params(client_name, "0.0.6");
  auto init = co_await conn.request_timeout("initialize", std::move(init_params), request_timeout);
  // A deadline gets its own fixed text, while every other error carries the request's message.
  if (!init && init.error().is_deadline()) co_return std::unexpected(std::string("codex initialize timed out"));
  if (!init) co_return std::unexpected(fmt::format("codex initialize failed: {}", init.error().message()));
  (void)co_await conn.notify("initialized", std::nullopt);
  CodexProbe out;
  // A missing or non-string userAgent leaves the field empty rather than failing the probe.
  if (const json::Value* ua = init->find("userAgent"); ua != nullptr && ua->is_string()) {
    out.user_agent = ua->as_string();
  }

  json::Value list_params(json::Object{});
  auto listed = co_await conn.request_timeout("model/list", std::move(list_params), request_timeout);
  if (!listed && listed.error().is_deadline()) co_return std::unexpected(std::string("codex model/list timed out"));
  if (!listed) co_return std::unexpected(fmt::format("codex model/list failed: {}", listed.error().message()));
  out.models = model_lists::parse_codex_models(*listed);
  // An answer that parses to no models counts as a failure, which keeps CodexProbe::models
  // non-empty.
  if (out.models.empty()) co_return std::unexpected(std::string("codex model/list returned no models"));
  co_return out;
}

}  // namespace jov::providers::codex
