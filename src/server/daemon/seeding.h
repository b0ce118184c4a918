// The built-in provider records a fresh workspace starts with.
//
// `seed_providers` makes them ("Codex CLI", the default, then "Fake
// (development)"); `seed_if_empty` saves them at start-up when the store
// holds no provider record at all. Runs on the start-up task; the store
// serialises its own calls.
#pragma once

#include <vector>

#include "base/error.h"
#include "core/provider_record.h"
#include "core/store.h"

namespace jov::server::daemon {

// Two new records with fresh ids, no I/O: Codex (approval "on-request",
// sandbox "workspace-write", reasoning "medium", the built-in Codex models,
// the default) and fake (model "deterministic", the fake models).
std::vector<core::ProviderRecord> seed_providers();

// Nothing when the provider load fails or finds any record; otherwise saves
// the seed records in order, in one transaction: a failure is returned and
// leaves none of them.
base::Result<void> seed_if_empty(core::Store& store);

}  // namespace jov::server::daemon
