// The ACP provider check: does a configured command start an agent that
// answers, and what does it offer?
//
//   CheckOutcome out = co_await check_acp("my-agent", {"--acp"}, {{"KEY", "v"}});
//
// Starts the command (never through a shell) in the system's temporary
// directory with the environment added, runs the discovery probe on it and
// turns the probe into an outcome. Always produces an outcome: a failure has
// `ok` false and `error` set ("could not start {}: {}" or the probe's text).
// Nothing it starts outlives it. Runs on the caller's task; touches no store
// and no session.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.h"
#include "providers/checks/outcome.h"
#include "providers/acp/probe.h"

namespace jov::providers::acp {

using checks::CheckOutcome;

boost::asio::awaitable<CheckOutcome> check_acp(std::string command, std::vector<std::string> args,
                                               std::map<std::string, std::string> env, ProbeLimits limits = {});

// Model options from the agent's options: one per value of each model
// option, every one supporting the levels of the thought-level options (name,
// else value; ASCII lower-cased, trimmed), the current value's model
// defaulting to the first level. Options of other categories never count.
std::vector<core::ModelOption> acp_models(const std::vector<AcpConfigOption>& options);

}  // namespace jov::providers::acp
