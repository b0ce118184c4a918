/*
 * Runs the Codex probe for the provider check and turns its answer or failure into a CheckOutcome.
 * A success names the agent "Codex", uses the app-server's user agent as its version, and lists
 * the models with their levels.
 */
#include "providers/codex/check.h"

#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "providers/codex/probe.h"

namespace jov::providers::codex {

namespace {

std::string check_program(const std::optional<std::string>& command) {
  // Unlike the model refresh, a blank command counts as missing here and falls back to
  // JOV_CODEX_BIN, then to "codex".
  if (command && !base::trim_unicode(*command).empty()) return *command;
  const char* env = std::getenv("JOV_CODEX_BIN");
  if (env != nullptr && base::is_valid_utf8(env)) return env;
  return "codex";
}

}  // namespace

boost::asio::awaitable<checks::CheckOutcome> check_codex(std::optional<std::string> command, rt::Duration timeout) {
  auto op = codex_probe(check_program(command), codex_probe_dir(), "jov-check", timeout);
  auto probe = co_await std::move(op);
  if (!probe) co_return checks::CheckOutcome::failed(std::move(probe.error()));
  checks::CheckOutcome out;
  out.ok = true;
  out.agent_name = "Codex";
  // A blank user agent leaves agent_version unset rather than empty.
  if (!base::trim_unicode(probe->user_agent).empty()) out.agent_version = std::move(probe->user_agent);
  // The levels are computed before the models are moved out of the probe result, because they are
  // read from that same vector.
  out.thought_levels = checks::levels_of(probe->models);
  out.models = std::move(probe->models);
  co_return out;
}

}  // namespace jov::providers::codex
