// Provider records: how to run one kind of agent program, which models it
// offers, and whether it is the default provider.
//
// `ProviderKind` names the program (codex, acp, fake); `ProviderConfig` is its
// launch configuration in the matching variant (the record does not enforce
// the match: the provider routes and the registry do); `ModelsSource` tells
// where the model list came from.
//
// JSON: `ProviderRecord` is written only (the store rebuilds it from its
// columns), as {"id","kind","label","config","models","models_source",
// "models_refreshed_at_ms","models_error" (left out when unset),
// "is_default","created_at_ms","updated_at_ms"}. `ProviderConfig` is tagged on
// "kind", the tag first, every unset setting left out and an empty `env` too;
// it is read from request bodies and the store's column. `ProviderKind` and
// `ModelsSource` are bare strings and are read as well.
//
// Diagnostic forms (messages, never JSON): `debug(ProviderKind)` gives
// "Codex", "Acp" or "Fake"; `debug(const ProviderConfig&)` a debug listing of
// the fields in which every environment value reads "<redacted>", because the
// text ends up in error events that every client sees.
//
// Plain values: they own their texts, copy deeply and are safe to move
// between threads. Nothing here fails except reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "core/model.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

enum class ProviderKind { codex, acp, fake };

// "Codex", "Acp", "Fake".
std::string_view debug(ProviderKind k);

bool read_json(json::Reader& r, json::Value& v, ProviderKind& out);
void write_json(json::Writer& w, ProviderKind k);

// seed: built in at start-up; discovered: obtained from the agent program;
// manual: replaced by a person with a different list.
enum class ModelsSource { seed, discovered, manual };

bool read_json(json::Reader& r, json::Value& v, ModelsSource& out);
void write_json(json::Writer& w, ModelsSource s);

struct ProviderConfig {
  struct Codex {
    std::optional<std::string> command;  // unset: the default Codex program
    std::optional<std::string> approval_policy;
    std::optional<std::string> sandbox;
    std::optional<std::string> default_model;
    std::optional<ReasoningEffort> default_reasoning;
    friend bool operator==(const Codex&, const Codex&) = default;
  };
  struct Acp {
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // added to the agent process's environment
    std::optional<std::string> default_model;
    std::optional<ReasoningEffort> default_reasoning;
    friend bool operator==(const Acp&, const Acp&) = default;
  };
  struct Fake {
    std::optional<std::string> default_model;
    friend bool operator==(const Fake&, const Fake&) = default;
  };

  std::variant<Codex, Acp, Fake> value;

  friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
};

bool read_json(json::Reader& r, json::Value& v, ProviderConfig& out);
void write_json(json::Writer& w, const ProviderConfig& x);

// Codex { command: None, approval_policy: Some("on-request"), .. }; texts
// quoted, every env value shown as "<redacted>".
std::string debug(const ProviderConfig& c);

// Whether the configuration is the variant that the kind names.
bool config_matches(ProviderKind kind, const ProviderConfig& config);

struct ProviderRecord {
  ProviderId id;
  ProviderKind kind = ProviderKind::codex;
  std::string label;
  ProviderConfig config;
  std::vector<ModelOption> models;
  ModelsSource models_source = ModelsSource::seed;
  std::uint64_t models_refreshed_at_ms = 0;
  std::optional<std::string> models_error;  // why the last model-list attempt failed
  bool is_default = false;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;

  // A new record with a fresh id: the label as given (callers trim), no
  // models, source seed, not refreshed, no error, not the default, created
  // and updated at one reading of the clock. Kind and configuration are not
  // checked against each other.
  static ProviderRecord create(ProviderKind kind, std::string label, ProviderConfig config);

  // The first model whose id has exactly the bytes of `id` (hidden ones
  // included), or null. Points into `models`.
  const ModelOption* model(std::string_view id) const;

  // The source the record should carry once `next` replaces its models:
  // unchanged when both lists hold the same ids in the same order, manual
  // otherwise. Only ids count.
  ModelsSource models_source_after(const std::vector<ModelOption>& next) const;

  friend bool operator==(const ProviderRecord&, const ProviderRecord&) = default;
};

void write_json(json::Writer& w, const ProviderRecord& x);
// The record's keys and values without the braces, for a record that stands
// flattened after an event's tag.
void write_json_fields(json::Writer& w, const ProviderRecord& x);

}  // namespace jov::core
