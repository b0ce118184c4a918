// Model lists: the built-in ones, the standard reasoning levels,
// the fallback for a provider without a stored list, and the reading of a
// Codex app-server's "model/list" answer into model options.
//
// Every function is pure: it takes values and returns new lists, reads no
// file and starts nothing. Callers: the start-up seeding of the built-in
// provider records, the provider checks (providers/checks/, codex/check.h),
// the Codex probe (codex/probe.h) and the provider routes. Thread-safe.
#pragma once

#include <vector>

#include "core/model.h"
#include "core/provider_record.h"
#include "json/value.h"

namespace jov::providers::model_lists {

// "low", "medium", "high", "xhigh".
std::vector<core::ReasoningEffort> canonical_levels();

// "deterministic" and "echo": no levels, not hidden.
std::vector<core::ModelOption> fake_models();

// "gpt-5.6-luna" (Luna) and "gpt-5.6" (GPT-5.6), default level "medium",
// the four standard levels.
std::vector<core::ModelOption> seed_codex_models();

// A copy of the record's models when it has any; otherwise the built-in list
// of its kind (empty for ACP).
std::vector<core::ModelOption> fallback_models(const core::ProviderRecord& record);

// Reads the result of "model/list": the entries under "data", else under
// "models", else the result itself when it is an array. An entry needs a
// non-blank string "id" (or, without "id", "model"); other entries are
// skipped. Its reasoning levels are the strings of
// "supportedReasoningEfforts" and the objects there that name a string
// "reasoningEffort" (current Codex builds send those), trimmed, blank and
// repeated ones left out. A default level with no listed levels brings the
// four standard ones. May return an empty list.
std::vector<core::ModelOption> parse_codex_models(const json::Value& result);

}  // namespace jov::providers::model_lists
