// The discovery probe: one short, throw-away conversation with an ACP agent
// that reports its protocol version, name, capabilities and the session
// configuration options (models, reasoning levels) it offers.
//
//   auto child = start_agent_program(ex, command, args, dir, env);
//   auto probe = co_await probe_session_config_options(std::move(*child), dir);
//   if (!probe) show(probe.error());   // "ACP initialize timed out", ...
//
// The probe identifies itself as "jov-acp-discovery" 0.1.0, accepts any
// protocol version, sends initialize and session/new (each with a request
// deadline of 10 s by default, cut to what is left of 12 s in all) and
// never prompts. It owns the child and ends it
// before returning, on every path: nothing of a probe outlives it.
//
// It runs on the caller's task; the line channel's tasks, the protocol
// layer's reader and its serving loop run in a group of its own that it
// stops before returning.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/acp/messages.h"
#include "rt/process.h"
#include "rt/time.h"

namespace jov::providers::acp {

enum class AcpConfigCategory { model, thought_level, other };

struct AcpConfigOption {
  std::string id;
  std::string name;
  std::vector<std::pair<std::string, std::string>> options;  // (value, name), select options only
  std::optional<std::string> description;
  std::optional<std::string> current_value;  // select options only
  AcpConfigCategory category = AcpConfigCategory::other;
  friend bool operator==(const AcpConfigOption&, const AcpConfigOption&) = default;
};

struct AcpProbe {
  std::uint16_t protocol_version = 0;  // as the agent gave it (saturated to 16 bits)
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  std::vector<std::string> capabilities;
  std::vector<AcpConfigOption> config_options;
};

struct ProbeLimits {
  rt::Duration request = std::chrono::seconds(10);
  rt::Duration total = std::chrono::seconds(12);
};

// "loadSession", "image", "audio", "embeddedContext", "sessionList", each
// when declared, in this order.
std::vector<std::string> capability_names(const InitializeAnswer& answer);

// The agent's options in order; category from "model" / "thought_level",
// anything else Other; boolean (and other non-select) options carry no
// values and no current value.
std::vector<AcpConfigOption> session_options(const std::vector<SessionConfigOption>& options);

// Failure texts: the transport's provider error text, "ACP initialize timed
// out", "ACP initialize failed: {}", "ACP session/new timed out", "ACP
// session/new failed: {}", "ACP discovery timed out".
boost::asio::awaitable<std::expected<AcpProbe, std::string>> probe_session_config_options(rt::Child child,
                                                                                          std::filesystem::path cwd,
                                                                                          ProbeLimits limits = {});

}  // namespace jov::providers::acp
