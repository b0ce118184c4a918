// Helpers shared by the ACP tests: running coroutines, a scripted agent's
// command line, and describing provider events as one line each.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "core/provider.h"
#include "json/write.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace jov::providers::acp::test {

// Runs `body` as a task on `rt` and waits for it; a body still running after
// `guard` fails the test instead of hanging it.
template <class T>
std::expected<T, std::string> run_on(rt::Runtime& rt, boost::asio::awaitable<T> body,
                                     rt::Duration guard = std::chrono::seconds(30)) {
  auto outcome = rt::block_on(rt.executor(), rt::timeout(guard, std::move(body)));
  if (!outcome) return std::unexpected(outcome.error().message());
  if (!*outcome) return std::unexpected(std::string("hung"));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**outcome);
  }
}

// The interpreter the scripted agents run under: the system's own, as the
// test script uses (a version manager's shim on PATH starts a dozen shell
// processes per agent, which under a loaded machine outlasts the handshake).
inline std::string python() { return VIZE_TEST_PYTHON; }

inline std::string agent_script() { return std::string(VIZE_TEST_AGENTS_DIR) + "/acp_agent.py"; }

// The state's wire name ("running", "completed", ...).
inline std::string state_name(core::TurnState s) {
  const std::string quoted = json::to_text(s);
  return quoted.substr(1, quoted.size() - 2);
}

// "text t1 [Echo: ]", "finished t1 completed", "failure t1 ended [..]" ...
struct Describe {
  std::string operator()(const core::provider_event::SessionReady& e) const { return "ready " + e.agent; }
  std::string operator()(const core::provider_event::TextDelta& e) const {
    return fmt::format("text {} [{}]", e.turn_id.str(), e.text);
  }
  std::string operator()(const core::provider_event::ThoughtDelta& e) const {
    return fmt::format("thought {} {} [{}]", e.turn_id.str(), e.section, e.text);
  }
  std::string operator()(const core::provider_event::PermissionRequest& e) const {
    return fmt::format("permission {} [{}]", e.permission.turn_id.str(), e.permission.title);
  }
  std::string operator()(const core::provider_event::TurnFinished& e) const {
    return fmt::format("finished {} {}", e.turn_id.str(), state_name(e.state));
  }
  std::string operator()(const core::provider_event::QuietNotice& e) const {
    return fmt::format("quiet {}", e.turn_id.str());
  }
  std::string operator()(const core::provider_event::Failure& e) const {
    return fmt::format("failure {}{} [{}]", e.turn_id ? e.turn_id->str() : "-", e.session_ended ? " ended" : "",
                       e.message);
  }
  std::string operator()(const core::provider_event::TurnReturned& e) const {
    return fmt::format("returned {} [{}]", e.turn_id.str(), e.reason);
  }
};

inline std::string describe(const core::ProviderEvent& e) { return std::visit(Describe{}, e); }

}  // namespace jov::providers::acp::test
