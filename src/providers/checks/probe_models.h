// The model probe of a saved provider record: ask the provider's program
// which models it offers right now. Used by the model refresh route.
//
//   auto found = co_await probe_models(record, ProbeTimeouts::from_env());
//   if (!found) record.models_error = found.error();   // "codex model/list timed out", ...
//
// By kind:
// - fake: the built-in fake list; nothing is started.
// - codex: the configuration's command when it is set (unchanged, even when
//   empty), else JOV_CODEX_BIN, else "codex", run as "app-server --stdio" in
//   the daemon's current directory (the temporary directory only when that
//   cannot be read). It is initialized as the client "jov-discovery" and
//   asked for "model/list", each request bounded by `codex_request`
//   (`codex::codex_probe`, codex/probe.h). An empty list is a failure
//   ("codex model/list returned no models").
// - acp: the configuration's command with its arguments and environment, in
//   the temporary directory, then the discovery probe; its model options are
//   the outcome, possibly empty.
// - a kind whose configuration is of another variant: "provider kind {}
//   cannot list models".
//
// Every failure is a text for the record's models_error. Whatever the probe
// starts is ended before it returns. It runs on the caller's task (the HTTP
// connection that asked); the child's stream readers run in groups owned by
// the connection or probe, which stop them before they are dropped. Touches
// no store and no session.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/model.h"
#include "core/provider_record.h"
#include "providers/checks/probe_setup.h"

namespace jov::providers::checks {

// The models the record's program offers now, or the failure text.
boost::asio::awaitable<std::expected<std::vector<core::ModelOption>, std::string>> probe_models(
    core::ProviderRecord record, ProbeTimeouts timeouts);

}  // namespace jov::providers::checks
