// The check of a provider configuration that is not saved: the one entry
// point of the provider check route.
//
//   CheckOutcome out = co_await check_draft(kind, command, args, env, ProbeTimeouts::from_env());
//
// By kind:
// - acp: a missing command, or one of white space only, fails at once with
//   "enter the command that starts this agent" (nothing is started);
//   otherwise check_acp with the command unchanged, the arguments and the
//   environment.
// - codex: codex::check_codex (codex/check.h) with the command
//   (JOV_CODEX_BIN, else "codex", for a missing or blank one); arguments and
//   environment are not used.
// - fake: nothing is started; ok, agent "Fake (development)", the built-in
//   fake models and their levels.
// Always an outcome; a failure is `ok` false with the error text. Runs on the
// caller's task; everything it starts is ended before it returns.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/provider_record.h"
#include "providers/checks/outcome.h"
#include "providers/checks/probe_setup.h"

namespace jov::providers::checks {

boost::asio::awaitable<CheckOutcome> check_draft(core::ProviderKind kind, std::optional<std::string> command,
                                                 std::vector<std::string> args, std::map<std::string, std::string> env,
                                                 ProbeTimeouts timeouts);

}  // namespace jov::providers::checks
