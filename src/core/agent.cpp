/*
 * Gives agent kinds, agent configurations and agent records their JSON forms, and answers what
 * directory and model a configuration asks for. Each struct variant of the configuration has a
 * constant field table and a shape. The four cases are joined in one tagged shape keyed on "kind",
 * which `read_json` and `write_json` hand to the json library's `read_tagged` and `write_tagged`.
 * The record's table goes to `read_record` and `write_record` the same way. The accessors test the
 * variant one alternative at a time; the fake variant, which has no directory, borrows the
 * process's temporary directory.
 */
#include "core/agent.h"

#include <cstdlib>

#include "json/shape.h"

namespace jov::core {

namespace {

// Both tables are indexed by the enum's value, so their order must follow AgentKind's declaration:
// codex, acp, fake.
constexpr std::string_view kAgentKindNames[] = {"codex", "acp", "fake"};
constexpr std::string_view kAgentKindDebug[] = {"Codex", "Acp", "Fake"};

// A required working directory: read from a JSON string, written with the
// writer's path check.
template <class C, std::filesystem::path C::*M>
constexpr json::Field<C> path_field(std::string_view name) {
  // The reader takes any JSON string and keeps its bytes as the path. The writer goes through
  // `Writer::path`, so a directory that is not valid UTF-8 makes the write fail.
  return json::Field<C>{
      name,
      json::Need::required,
      false,
      json::Emit::always,
      [](json::Reader& r, json::Value& v, C& obj) -> bool {
        // The text is read into a local first, so a failed read leaves the object's path as it
        // was.
        std::string text;
        if (!json::read_json(r, v, text)) return false;
        obj.*M = std::filesystem::path(std::move(text));
        return true;
      },
      [](json::Writer& w, const C& obj) { w.path((obj.*M).native()); },
      [](const C&) -> bool { return false; },
  };
}

using Managed = AgentConfig::Managed;
using Codex = AgentConfig::Codex;
using Acp = AgentConfig::Acp;
using Fake = AgentConfig::Fake;
using ConfigValue = std::variant<Managed, Codex, Acp, Fake>;

// The reasoning effort, approval policy and sandbox are left out of the output when unset, rather
// than written as null.
constexpr json::Field<Managed> kManagedFields[] = {
    json::required<&Managed::provider_id>("provider_id"),
    json::required<&Managed::model>("model"),
    json::optional<&Managed::reasoning>("reasoning", json::Emit::omit_when_unset),
    path_field<Managed, &Managed::cwd>("cwd"),
    json::optional<&Managed::approval_policy>("approval_policy", json::Emit::omit_when_unset),
    json::optional<&Managed::sandbox>("sandbox", json::Emit::omit_when_unset),
};
constexpr json::Shape<Managed> kManaged{"struct variant AgentConfig::Managed", kManagedFields};

// Model, approval policy and sandbox use the default emit rule. Reasoning and command are left out
// when unset and, being leavable, may be left off the array form.
constexpr json::Field<Codex> kCodexFields[] = {
    json::optional<&Codex::model>("model"),
    path_field<Codex, &Codex::cwd>("cwd"),
    json::optional<&Codex::approval_policy>("approval_policy"),
    json::optional<&Codex::sandbox>("sandbox"),
    json::optional<&Codex::reasoning>("reasoning", json::Emit::omit_when_unset).leavable(),
    json::optional<&Codex::command>("command", json::Emit::omit_when_unset).leavable(),
};
constexpr json::Shape<Codex> kCodex{"struct variant AgentConfig::Codex", kCodexFields};

// The command and its arguments are required. A missing "env" leaves the map empty, and an empty
// map is not written.
constexpr json::Field<Acp> kAcpFields[] = {
    json::required<&Acp::command>("command"),
    json::required<&Acp::args>("args"),
    path_field<Acp, &Acp::cwd>("cwd"),
    json::optional<&Acp::reasoning>("reasoning", json::Emit::omit_when_unset).leavable(),
    json::defaulted<&Acp::env>("env", json::Emit::omit_when_empty),
};
constexpr json::Shape<Acp> kAcp{"struct variant AgentConfig::Acp", kAcpFields};

constexpr json::Field<Fake> kFakeFields[] = {
    json::required<&Fake::profile>("profile"),
};
constexpr json::Shape<Fake> kFake{"struct variant AgentConfig::Fake", kFakeFields};

// The managed variant is the provider's settings flattened beside the tag:
// it has an object form only.
constexpr json::Case<ConfigValue> kManagedCase{
    "managed",
    [](json::Reader& r, json::Object& obj, ConfigValue& out) -> bool {
      // `emplace` replaces whatever the variant held with a default Managed before its fields are
      // read from the object.
      return json::read_fields_from_object(r, obj, out.emplace<Managed>(), kManaged);
    },
    [](json::Reader& r, json::Array&, std::size_t, ConfigValue&) -> bool {
      // The array form is refused with an invalid-type error that names an array and the Managed
      // shape's expected description.
      return r.fail(json::invalid_type(json::describe(json::Value(json::Array{})), kManaged.expecting));
    },
    [](json::Writer& w, const ConfigValue& v) { json::write_fields(w, std::get<Managed>(v), kManaged); },
};

// The cases run in the variant's own order, Managed first, and `kConfigNames` gives one name per
// case in the same order.
constexpr json::Case<ConfigValue> kConfigCases[] = {
    kManagedCase,
    json::variant_case<ConfigValue, Codex, kCodex>("codex"),
    json::variant_case<ConfigValue, Acp, kAcp>("acp"),
    json::variant_case<ConfigValue, Fake, kFake>("fake"),
};
constexpr std::string_view kConfigNames[] = {"managed", "codex", "acp", "fake"};
// This "kind" tag sits inside the record's "config" object and is separate from the record's own
// "kind" field.
constexpr json::TaggedShape<ConfigValue> kConfig{"internally tagged enum AgentConfig", "kind", kConfigCases,
                                                 kConfigNames};

// "pinned" takes its default when missing; "archived_at_ms" is optional and unset while the agent
// is not archived.
constexpr json::Field<AgentRecord> kAgentRecordFields[] = {
    json::required<&AgentRecord::id>("id"),          json::required<&AgentRecord::name>("name"),
    json::defaulted<&AgentRecord::pinned>("pinned"), json::optional<&AgentRecord::archived_at_ms>("archived_at_ms"),
    json::required<&AgentRecord::kind>("kind"),      json::required<&AgentRecord::config>("config"),
};
constexpr json::Shape<AgentRecord> kAgentRecord{"struct AgentRecord", kAgentRecordFields};

// The process's directory for temporary files, computed once.
const std::filesystem::path& fake_cwd() {
  // A function-local static is initialised once, on the first call, even when several threads call
  // at the same time. TMPDIR is read only then, so later changes to it are not seen. A TMPDIR that
  // is set but empty gives an empty path.
  static const std::filesystem::path dir = [] {
    const char* tmpdir = std::getenv("TMPDIR");
    return std::filesystem::path(tmpdir != nullptr ? tmpdir : "/tmp");
  }();
  return dir;
}

}  // namespace

std::string_view debug(AgentKind k) { return kAgentKindDebug[static_cast<std::size_t>(k)]; }

bool read_json(json::Reader& r, json::Value& v, AgentKind& out) { return json::read_enum(r, v, out, kAgentKindNames); }
void write_json(json::Writer& w, AgentKind k) { json::write_enum(w, k, kAgentKindNames); }

// Both sides are copied and their directories cleared before the derived comparison, so only the
// directory is ignored. For example, two Codex configurations differing only in "/a" versus "/b"
// compare equal. For a fake configuration, `set_cwd` does nothing, and variants of different
// alternatives still differ by index.
bool AgentConfig::runtime_eq(const AgentConfig& other) const {
  AgentConfig a = *this;
  AgentConfig b = other;
  a.set_cwd({});
  b.set_cwd({});
  return a == b;
}

// The reference points into this configuration, or into the process-wide static, and is
// invalidated when `value` is replaced.
const std::filesystem::path& AgentConfig::cwd() const {
  if (const Managed* m = std::get_if<Managed>(&value)) return m->cwd;
  if (const Codex* c = std::get_if<Codex>(&value)) return c->cwd;
  if (const Acp* a = std::get_if<Acp>(&value)) return a->cwd;
  return fake_cwd();
}

void AgentConfig::set_cwd(std::filesystem::path cwd) {
  if (Managed* m = std::get_if<Managed>(&value)) {
    m->cwd = std::move(cwd);
  } else if (Codex* c = std::get_if<Codex>(&value)) {
    c->cwd = std::move(cwd);
  } else if (Acp* a = std::get_if<Acp>(&value)) {
    a->cwd = std::move(cwd);
  }
}

std::optional<std::string_view> AgentConfig::model() const {
  if (const Managed* m = std::get_if<Managed>(&value)) return std::string_view(m->model);
  if (const Codex* c = std::get_if<Codex>(&value)) {
    if (c->model) return std::string_view(*c->model);
    return std::nullopt;
  }
  if (const Acp* a = std::get_if<Acp>(&value)) {
    // The bound `i + 1 < size` guarantees a following argument. For example, {"--model"} gives
    // none, and {"--model","x","--model","y"} gives "x". The returned view points into this
    // configuration's arguments.
    for (std::size_t i = 0; i + 1 < a->args.size(); ++i) {
      if (a->args[i] == "--model") return std::string_view(a->args[i + 1]);
    }
  }
  return std::nullopt;
}

bool read_json(json::Reader& r, json::Value& v, AgentConfig& out) {
  return json::read_tagged(r, v, out.value, kConfig);
}
void write_json(json::Writer& w, const AgentConfig& x) { json::write_tagged(w, x.value, kConfig); }

bool read_json(json::Reader& r, json::Value& v, AgentRecord& out) { return json::read_record(r, v, out, kAgentRecord); }
void write_json(json::Writer& w, const AgentRecord& x) { json::write_record(w, x, kAgentRecord); }
// Writes the record's keys without braces, for an event that flattens the record after its tag.
void write_json_fields(json::Writer& w, const AgentRecord& x) { json::write_fields(w, x, kAgentRecord); }

}  // namespace jov::core
