/*
 * Gives provider kinds, model sources and launch configurations their JSON and diagnostic forms,
 * and implements the few operations on a record. Static tables drive the JSON side: name arrays
 * indexed by enum value, a field list per configuration variant, and a tagged shape that selects
 * the variant from "kind". The read and write functions below only pass their value to the json
 * library together with the matching table. The diagnostic text is built by hand so that
 * environment values can be hidden. `create` builds a record, `model` looks up a model in it, and
 * `models_source_after` decides which source a replaced model list should carry.
 */
#include "core/provider_record.h"

#include <fmt/format.h>

#include "base/text.h"
#include "core/clock.h"
#include "json/shape.h"

namespace jov::core {

namespace {

// Both name arrays are indexed by the enum's value, so their order must stay codex, acp, fake, as
// ProviderKind declares it; the tagged shape below also takes this list as its tag names.
constexpr std::string_view kProviderKindNames[] = {"codex", "acp", "fake"};
constexpr std::string_view kProviderKindDebug[] = {"Codex", "Acp", "Fake"};
// Indexed by ModelsSource's value, so the order must stay seed, discovered, manual.
constexpr std::string_view kModelsSourceNames[] = {"seed", "discovered", "manual"};

using ProviderCodex = ProviderConfig::Codex;
using ProviderAcp = ProviderConfig::Acp;
using ProviderFake = ProviderConfig::Fake;
using ProviderConfigValue = std::variant<ProviderCodex, ProviderAcp, ProviderFake>;

// Every Codex setting is optional and is written only when set.
constexpr json::Field<ProviderCodex> kProviderCodexFields[] = {
    json::optional<&ProviderCodex::command>("command", json::Emit::omit_when_unset).leavable(),
    json::optional<&ProviderCodex::approval_policy>("approval_policy", json::Emit::omit_when_unset).leavable(),
    json::optional<&ProviderCodex::sandbox>("sandbox", json::Emit::omit_when_unset).leavable(),
    json::optional<&ProviderCodex::default_model>("default_model", json::Emit::omit_when_unset).leavable(),
    json::optional<&ProviderCodex::default_reasoning>("default_reasoning", json::Emit::omit_when_unset).leavable(),
};
constexpr json::Shape<ProviderCodex> kProviderCodex{"struct variant ProviderConfig::Codex", kProviderCodexFields};

// `command` is the only Acp field that must be present when reading; `args` and `env` fall back to
// their defaults when absent.
constexpr json::Field<ProviderAcp> kProviderAcpFields[] = {
    json::required<&ProviderAcp::command>("command"),
    json::defaulted<&ProviderAcp::args>("args"),
    json::defaulted<&ProviderAcp::env>("env", json::Emit::omit_when_empty),
    json::optional<&ProviderAcp::default_model>("default_model", json::Emit::omit_when_unset).leavable(),
    json::optional<&ProviderAcp::default_reasoning>("default_reasoning", json::Emit::omit_when_unset).leavable(),
};
constexpr json::Shape<ProviderAcp> kProviderAcp{"struct variant ProviderConfig::Acp", kProviderAcpFields};

constexpr json::Field<ProviderFake> kProviderFakeFields[] = {
    json::optional<&ProviderFake::default_model>("default_model", json::Emit::omit_when_unset).leavable(),
};
constexpr json::Shape<ProviderFake> kProviderFake{"struct variant ProviderConfig::Fake", kProviderFakeFields};

// The cases follow the alternative order of the variant (Codex, Acp, Fake), each bound to that
// variant's field shape.
constexpr json::Case<ProviderConfigValue> kProviderConfigCases[] = {
    json::variant_case<ProviderConfigValue, ProviderCodex, kProviderCodex>("codex"),
    json::variant_case<ProviderConfigValue, ProviderAcp, kProviderAcp>("acp"),
    json::variant_case<ProviderConfigValue, ProviderFake, kProviderFake>("fake"),
};
// With "kind" as the tag key, a Codex configuration writes as {"kind":"codex", ...} with its set
// settings after the tag.
constexpr json::TaggedShape<ProviderConfigValue> kProviderConfig{"internally tagged enum ProviderConfig", "kind",
                                                                 kProviderConfigCases, kProviderKindNames};

// The record is written, never read: the store rebuilds it from its columns.
constexpr json::Field<ProviderRecord> kProviderRecordFields[] = {
    json::written<&ProviderRecord::id>("id"),
    json::written<&ProviderRecord::kind>("kind"),
    json::written<&ProviderRecord::label>("label"),
    json::written<&ProviderRecord::config>("config"),
    json::written<&ProviderRecord::models>("models"),
    json::written<&ProviderRecord::models_source>("models_source"),
    json::written<&ProviderRecord::models_refreshed_at_ms>("models_refreshed_at_ms"),
    json::written<&ProviderRecord::models_error>("models_error", json::Emit::omit_when_unset),
    json::written<&ProviderRecord::is_default>("is_default"),
    json::written<&ProviderRecord::created_at_ms>("created_at_ms"),
    json::written<&ProviderRecord::updated_at_ms>("updated_at_ms"),
};
constexpr json::Shape<ProviderRecord> kProviderRecord{"struct ProviderRecord", kProviderRecordFields};

// --- diagnostic form ---------------------------------------------------------

std::string debug_text(const std::optional<std::string>& s) {
  // Produces an option-like form: Some(...) around the quoted text, or None when unset.
  return s ? "Some(" + base::quoted(*s) + ")" : std::string("None");
}

// The same Some/None form, using ReasoningEffort's own debug text inside.
std::string debug_text(const std::optional<ReasoningEffort>& e) {
  return e ? "Some(" + e->debug() + ")" : std::string("None");
}

// For example {"-v","run"} becomes ["-v", "run"] with each item quoted; an empty list gives [].
std::string debug_text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quoted(list[i]);
  }
  return out + "]";
}

// Names kept, values hidden: an environment often carries keys and tokens.
std::string debug_redacted(const std::map<std::string, std::string>& env) {
  std::string out = "{";
  bool first = true;
  for (const auto& entry : env) {
    if (!first) out += ", ";
    first = false;
    // A std::map iterates in key order, so the names appear sorted and the listing is the same on
    // every call.
    out += base::quoted(entry.first) + ": " + base::quoted("<redacted>");
  }
  return out + "}";
}

}  // namespace

// Indexes the debug table directly, so `k` must be one of the three declared enumerators.
std::string_view debug(ProviderKind k) { return kProviderKindDebug[static_cast<std::size_t>(k)]; }

// read_enum matches the JSON string against kProviderKindNames; the result tells whether reading
// succeeded.
bool read_json(json::Reader& r, json::Value& v, ProviderKind& out) {
  return json::read_enum(r, v, out, kProviderKindNames);
}
void write_json(json::Writer& w, ProviderKind k) { json::write_enum(w, k, kProviderKindNames); }

bool read_json(json::Reader& r, json::Value& v, ModelsSource& out) {
  return json::read_enum(r, v, out, kModelsSourceNames);
}
void write_json(json::Writer& w, ModelsSource s) { json::write_enum(w, s, kModelsSourceNames); }

// Reads into the variant held in `out.value`; the "kind" tag selects which alternative is filled.
bool read_json(json::Reader& r, json::Value& v, ProviderConfig& out) {
  return json::read_tagged(r, v, out.value, kProviderConfig);
}
void write_json(json::Writer& w, const ProviderConfig& x) { json::write_tagged(w, x.value, kProviderConfig); }

// Tests the alternatives in turn; once Codex and Acp are ruled out, the three-alternative variant
// must hold Fake, so the final std::get needs no check.
std::string debug(const ProviderConfig& c) {
  if (const ProviderCodex* x = std::get_if<ProviderCodex>(&c.value)) {
    return fmt::format(
        "Codex {{ command: {}, approval_policy: {}, sandbox: {}, default_model: {}, "
        "default_reasoning: {} }}",
        debug_text(x->command), debug_text(x->approval_policy), debug_text(x->sandbox), debug_text(x->default_model),
        debug_text(x->default_reasoning));
  }
  if (const ProviderAcp* x = std::get_if<ProviderAcp>(&c.value)) {
    // The Acp command is a plain string rather than an optional, so it is quoted directly instead
    // of wrapped in Some/None; env goes through debug_redacted.
    return fmt::format("Acp {{ command: {}, args: {}, env: {}, default_model: {}, default_reasoning: {} }}",
                       base::quoted(x->command), debug_text(x->args), debug_redacted(x->env),
                       debug_text(x->default_model), debug_text(x->default_reasoning));
  }
  const ProviderFake& x = std::get<ProviderFake>(c.value);
  return fmt::format("Fake {{ default_model: {} }}", debug_text(x.default_model));
}

// Reads the clock once, so created_at_ms and updated_at_ms are equal on a new record; every other
// field keeps its default from the struct.
ProviderRecord ProviderRecord::create(ProviderKind kind, std::string label, ProviderConfig config) {
  const std::uint64_t now = now_ms();
  ProviderRecord p;
  p.id = ProviderId::generate();
  p.kind = kind;
  p.label = std::move(label);
  p.config = std::move(config);
  p.created_at_ms = now;
  p.updated_at_ms = now;
  return p;
}

// A linear scan in list order, so when ids repeat the earliest match wins; the returned pointer
// may be invalidated by any change to `models`.
const ModelOption* ProviderRecord::model(std::string_view id) const {
  for (const ModelOption& m : models) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Compares ids position by position: current [a, b] with next [b, a] gives manual, while next [a,
// b] carrying other labels keeps the current source. Two empty lists also keep it.
ModelsSource ProviderRecord::models_source_after(const std::vector<ModelOption>& next) const {
  if (next.size() != models.size()) return ModelsSource::manual;
  for (std::size_t i = 0; i < next.size(); ++i) {
    if (next[i].id != models[i].id) return ModelsSource::manual;
  }
  return models_source;
}

// write_fields emits the key/value pairs without braces, and write_record wraps the same pairs in
// an object.
void write_json_fields(json::Writer& w, const ProviderRecord& x) { json::write_fields(w, x, kProviderRecord); }
void write_json(json::Writer& w, const ProviderRecord& x) { json::write_record(w, x, kProviderRecord); }

// The trailing false covers a value outside the declared enumerators, which no case of the switch
// handles.
bool config_matches(ProviderKind kind, const ProviderConfig& config) {
  switch (kind) {
    case ProviderKind::codex:
      return std::holds_alternative<ProviderConfig::Codex>(config.value);
    case ProviderKind::acp:
      return std::holds_alternative<ProviderConfig::Acp>(config.value);
    case ProviderKind::fake:
      return std::holds_alternative<ProviderConfig::Fake>(config.value);
  }
  return false;
}

}  // namespace jov::core
