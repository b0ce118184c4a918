// The Codex probe: start an app-server, ask who it is and which models it
// offers, end it. Used by the Codex check (codex/check.h) and by the model
// probe (providers/checks/probe_models.h).
//
// Runs on the caller's task; the connection's reader and stderr tasks are
// stopped before it returns. Touches no store and no session.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.h"
#include "rt/time.h"

namespace jov::providers::codex {

// What a Codex app-server said about itself.
struct CodexProbe {
  std::string user_agent;                 // "userAgent" of the initialize answer, else empty
  std::vector<core::ModelOption> models;  // never empty
};

// Starts `program` "app-server" "--stdio" in `cwd`, initializes it as
// `client_name` "0.0.6", sends "initialized" and asks for "model/list".
// Failure texts: the start error's text, "codex initialize timed out",
// "codex initialize failed: {}", "codex model/list timed out", "codex
// model/list failed: {}", "codex model/list returned no models". The child
// is ended before this returns.
boost::asio::awaitable<std::expected<CodexProbe, std::string>> codex_probe(std::string program,
                                                                           std::filesystem::path cwd,
                                                                           std::string client_name,
                                                                           rt::Duration request_timeout);

// The daemon's current directory, or the system's temporary directory when
// that cannot be read.
std::filesystem::path codex_probe_dir();

}  // namespace jov::providers::codex
