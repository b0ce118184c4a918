/*
 * Builds model lists as plain values: the four standard reasoning levels, the two fake-provider
 * entries, a two-entry seeded list, the fallback chosen from a provider record, and the entries
 * read from a "model/list" answer. parse_codex_models finds the entry array with entries_of, then
 * reads string fields through string_member and level elements through level_text. Nothing here
 * keeps state between calls.
 */
#include "providers/model_lists.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "base/text.h"

namespace jov::providers::model_lists {

std::vector<core::ReasoningEffort> canonical_levels() {
  std::vector<core::ReasoningEffort> out;
  // Each call builds new values in this fixed order, so "low" always comes first.
  for (const char* level : {"low", "medium", "high", "xhigh"}) out.push_back(core::ReasoningEffort::create(level));
  return out;
}

std::vector<core::ModelOption> fake_models() {
  std::vector<core::ModelOption> out;
  // The id doubles as the label, so both entries show their id as their name.
  for (const char* id : {"deterministic", "echo"}) {
    core::ModelOption m = core::ModelOption::create(id, id);
    m.description = "Deterministic local provider (no model calls)";
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<core::ModelOption> seed_codex_models() {
  std::vector<core::ModelOption> out;
  for (auto [id, label, description] : {std::tuple{"gpt-5.6-luna", "Luna", "Fast live-test model"},
                                        std::tuple{"gpt-5.6", "GPT-5.6", "Default Codex model"}}) {
    core::ModelOption m = core::ModelOption::create(id, label);
    m.description = description;
    m.default_reasoning = core::ReasoningEffort::create("medium");
    // Every seeded entry gets the same default "medium" and the four standard levels.
    m.supported_reasoning = canonical_levels();
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<core::ModelOption> fallback_models(const core::ProviderRecord& record) {
  // A stored list wins even for a kind with a built-in list; only an empty stored list falls
  // through to the kind.
  if (!record.models.empty()) return record.models;
  switch (record.kind) {
    case core::ProviderKind::codex:
      return seed_codex_models();
    case core::ProviderKind::acp:
      return {};
    case core::ProviderKind::fake:
      return fake_models();
  }
  // Reached only for a kind value outside the three enumerators.
  return {};
}

namespace {

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? &m->as_string() : nullptr;
}

const json::Array* entries_of(const json::Value& result) {
  if (result.is_object()) {
    // Once "data" is present, its kind alone decides: a "data" that is not an array gives null
    // without trying "models", and an object with neither key gives null too.
    if (const json::Value* data = result.find("data")) return data->is_array() ? &data->as_array() : nullptr;
    if (const json::Value* models = result.find("models")) return models->is_array() ? &models->as_array() : nullptr;
    return nullptr;
  }
  return result.is_array() ? &result.as_array() : nullptr;
}

// A level element: a bare string, or an object naming a string
// "reasoningEffort"; anything else names no level.
const std::string* level_text(const json::Value& element) {
  if (element.is_string()) return &element.as_string();
  if (element.is_object()) return string_member(element, "reasoningEffort");
  return nullptr;
}

}  // namespace

std::vector<core::ModelOption> parse_codex_models(const json::Value& result) {
  std::vector<core::ModelOption> out;
  const json::Array* entries = entries_of(result);
  if (entries == nullptr) return out;
  for (const json::Value& entry : *entries) {
    const json::Value* id = entry.find("id");
    if (id == nullptr) id = entry.find("model");
    // An entry is skipped when its id is missing, not a string, or blank once trimmed, e.g. "  ".
    if (id == nullptr || !id->is_string() || base::trim_unicode(id->as_string()).empty()) continue;

    const std::string* display = string_member(entry, "displayName");
    // Without a string "displayName", the label passed on is an empty string.
    core::ModelOption option = core::ModelOption::create(id->as_string(), display ? *display : std::string());
    // A "hidden" of any other kind leaves the option's own default.
    if (const json::Value* hidden = entry.find("hidden"); hidden != nullptr && hidden->kind() == json::Kind::boolean) {
      option.hidden = hidden->as_bool();
    }
    if (const std::string* description = string_member(entry, "description")) option.description = *description;
    if (const json::Value* levels = entry.find("supportedReasoningEfforts"); levels && levels->is_array()) {
      for (const json::Value& element : levels->as_array()) {
        const std::string* text = level_text(element);
        if (text == nullptr) continue;
        core::ReasoningEffort level = core::ReasoningEffort::create(*text);
        // Empty and repeated levels are skipped, so ["high", {"reasoningEffort": "high"}] gives a
        // single "high".
        if (level.text().empty()) continue;
        if (std::ranges::find(option.supported_reasoning, level) != option.supported_reasoning.end()) continue;
        option.supported_reasoning.push_back(std::move(level));
      }
    }
    if (const std::string* fallback = string_member(entry, "defaultReasoningEffort")) {
      core::ReasoningEffort level = core::ReasoningEffort::create(*fallback);
      // An empty default leaves default_reasoning as it was, and the default is never checked
      // against the listed levels.
      if (!level.text().empty()) option.default_reasoning = std::move(level);
    }
    // Runs after both fields are read, so an entry with default "medium" and no usable levels gets
    // the four standard ones, while an entry with neither stays without levels.
    if (option.default_reasoning && option.supported_reasoning.empty()) option.supported_reasoning = canonical_levels();
    out.push_back(std::move(option));
  }
  return out;
}

}  // namespace jov::providers::model_lists
