/*
 * Checks that a Codex command starts and answers by probing it. The result goes into a
 * CheckOutcome with its user agent, its models and the reasoning levels those models support.
 */
#include "providers/check.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/text.h"
#include "providers/discover.h"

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
      // The linear search keeps first-seen order and skips a level already taken from an earlier
      // model.
      if (std::ranges::find(out, level.text()) == out.end()) out.push_back(level.text());
    }
  }
  return out;
}

namespace {

std::string codex_program(const std::optional<std::string>& command) {
  // A command made only of whitespace counts as absent.
  if (command && !base::trim_unicode(*command).empty()) return *command;
  const char* env = std::getenv("JOV_CODEX_BIN");
  // An environment value that is not valid UTF-8 is ignored, and "codex" is used instead.
  if (env != nullptr && base::is_valid_utf8(env)) return env;
  return "codex";
}

}  // namespace

asio::awaitable<CheckOutcome> check_codex(std::optional<std::string> command, rt::Duration timeout) {
  auto op = discovery::codex_probe(codex_program(command), discovery::codex_probe_dir(), "jov-check", timeout);
  auto probe = co_await std::move(op);
  if (!probe) co_return CheckOutcome::failed(std::move(probe.error()));
  CheckOutcome out;
  out.ok = true;
  out.agent_name = "Codex";
  if (!base::trim_unicode(probe->user_agent).empty()) out.agent_version = std::move(probe->user_agent);
  // The levels are read before the models are moved out of the probe result, since the move would
  // leave nothing to read.
  out.thought_levels = levels_of(probe->models);
  out.models = std::move(probe->models);
  co_return out;
}

}  // namespace jov::providers::check
