// The provider routes: list, create, change and delete provider records
// (how an agent program is started and which models it offers), refresh a
// record's models from its program, and check an unsaved configuration.
//
//   GET    /api/providers                     every record, in the store's order
//   POST   /api/providers                     create {kind, label, config, models?}
//   PATCH  /api/providers/{id}                change {label?, config?, models?, is_default?}
//   DELETE /api/providers/{id}                delete, unless a managed agent still uses it
//   POST   /api/providers/{id}/models/refresh ask the program for its models, store them
//   POST   /api/providers/check               {kind, command?, args?, env?}: start the
//                                             program once and report what it offers
//
// The changing routes never write a record themselves: they read the
// providers, check the request, build the complete new record, queue
// `UpsertProvider` (or `DeleteProvider`) without waiting for room and then
// poll the providers every 20 ms until the change shows (3 s at most). The
// coordinator saves the record, adjusts the default flags and publishes the
// change. A PATCH answers with the record as it stood once its label and
// time stamp show; it does not wait for other fields.
//
// The refresh and the check start the provider's program while the request
// is open (providers/checks/): up to about 30 s for Codex, 12 s for an ACP
// agent (shorter through JOV_CODEX_PROBE_REQUEST_MS,
// JOV_ACP_PROBE_REQUEST_MS, JOV_ACP_PROBE_TOTAL_MS). A probe's failure is
// never an HTTP error: the check answers it ("ok" false, "error"), the
// refresh stores it (models_error, with the fallback list marked "seed"). The
// refresh reads the record again after the probe and writes only the model
// fields into that copy, so a change made meanwhile survives. Nothing limits
// how many run at once; each child process lives only as long as its probe.
//
// Handlers run on their connection's task and take no lock of their own; a
// probe's helper tasks belong to the probe and end before it returns, and a
// connection that is aborted (shutdown) drops the probe, which kills its child.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "core/provider_record.h"
#include "http/router.h"
#include "server/app/app_state.h"
#include "server/resources/conventions.h"

namespace jov::server::resources {

// The pause between two reads of a provider route's visibility wait.
inline constexpr std::chrono::milliseconds kProviderPoll{20};

// The record with its default model and reasoning repaired against its own
// model list: a default model that is unset, unlisted or hidden becomes the
// first visible model (or unset without one); a default reasoning (Codex and
// ACP only) that the default model's non-empty level list lacks is unset.
core::ProviderRecord sanitize_defaults(core::ProviderRecord record);

// Polls the providers every 20 ms until one satisfies `visible` and returns
// it; a failed read answers 500, the deadline 503 "provider change did not
// become visible in the shared store".
boost::asio::awaitable<Outcome<core::ProviderRecord>> wait_for_provider(
    const app::AppState& state, std::function<bool(const core::ProviderRecord&)> visible);

http::Routes provider_routes(app::SharedState state);

}  // namespace jov::server::resources
