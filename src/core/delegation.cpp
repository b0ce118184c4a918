/*
 * Gives the delegation enums their JSON names and binds DelegationBudgets and Delegation to field
 * tables that the shared json helpers read and write. Each name table is indexed by its enum's
 * underlying value, so it must list names in the enum's declaration order; read_enum and
 * write_enum share the same table, so parsing and writing agree. Each record has one shape, and
 * read_json, write_json and write_json_fields all go through it, so a stored document and an
 * event's fields carry the same keys.
 */
#include "core/delegation.h"

#include "json/shape.h"

namespace jov::core {

namespace {

// Indexed by DelegationMode's value, with work at 0, so name(DelegationMode::notify) returns
// kModeNames[2], "notify"; every enumerator needs an entry at its own position.
constexpr std::string_view kModeNames[] = {"work", "consult", "notify"};
constexpr std::string_view kReplyNames[] = {"resume", "poll", "none"};
// Follows DelegationStatus member for member, so "resume" sits at index 4 just as the enum value
// resume does.
constexpr std::string_view kStatusNames[] = {"queued", "running",   "needs_input", "waiting",
                                             "resume", "completed", "failed",      "cancelled"};

// Each key is required when read, and its place here fixes the order in which it is written.
constexpr json::Field<DelegationBudgets> kBudgetsFields[] = {
    json::required<&DelegationBudgets::since_ms>("since_ms"),
    json::required<&DelegationBudgets::requests>("requests"),
    json::required<&DelegationBudgets::executions>("executions"),
    json::required<&DelegationBudgets::wakes>("wakes"),
};
constexpr json::Shape<DelegationBudgets> kBudgets{"struct DelegationBudgets", kBudgetsFields};

}  // namespace

// The cast turns the enum value straight into an index; the argument must be one of the declared
// enumerators.
std::string_view name(DelegationMode m) { return kModeNames[static_cast<std::size_t>(m)]; }
std::string_view name(DelegationReply r) { return kReplyNames[static_cast<std::size_t>(r)]; }
std::string_view name(DelegationStatus s) { return kStatusNames[static_cast<std::size_t>(s)]; }

// Relies on the enum order: queued through resume are values 0 to 4 and all count as open, while
// completed (5), failed (6) and cancelled (7) compare greater and are closed.
bool is_open(DelegationStatus s) { return s <= DelegationStatus::resume; }

bool read_json(json::Reader& r, json::Value& v, DelegationMode& out) { return json::read_enum(r, v, out, kModeNames); }
void write_json(json::Writer& w, DelegationMode m) { json::write_enum(w, m, kModeNames); }
bool read_json(json::Reader& r, json::Value& v, DelegationReply& out) {
  return json::read_enum(r, v, out, kReplyNames);
}
void write_json(json::Writer& w, DelegationReply x) { json::write_enum(w, x, kReplyNames); }
bool read_json(json::Reader& r, json::Value& v, DelegationStatus& out) {
  return json::read_enum(r, v, out, kStatusNames);
}
void write_json(json::Writer& w, DelegationStatus s) { json::write_enum(w, s, kStatusNames); }

bool read_json(json::Reader& r, json::Value& v, DelegationBudgets& out) {
  return json::read_record(r, v, out, kBudgets);
}
void write_json(json::Writer& w, const DelegationBudgets& x) { json::write_record(w, x, kBudgets); }

namespace {

// parent_id, done_when, result and auth are optional, so reading accepts them absent; every other
// key must be present.
constexpr json::Field<Delegation> kDelegationFields[] = {
    json::required<&Delegation::id>("id"),
    json::required<&Delegation::root_id>("root_id"),
    json::optional<&Delegation::parent_id>("parent_id"),
    json::required<&Delegation::depth>("depth"),
    json::required<&Delegation::origin>("origin"),
    json::required<&Delegation::requester>("requester"),
    json::required<&Delegation::assignee>("assignee"),
    json::required<&Delegation::mode>("mode"),
    json::required<&Delegation::reply>("reply"),
    json::required<&Delegation::status>("status"),
    json::required<&Delegation::brief>("brief"),
    json::optional<&Delegation::done_when>("done_when"),
    json::optional<&Delegation::result>("result"),
    json::required<&Delegation::budgets>("budgets"),
    json::optional<&Delegation::auth>("auth"),
    json::required<&Delegation::created_at_ms>("created_at_ms"),
    json::required<&Delegation::updated_at_ms>("updated_at_ms"),
    json::required<&Delegation::version>("version"),
};
constexpr json::Shape<Delegation> kDelegation{"struct Delegation", kDelegationFields};

}  // namespace

// Fails through read_record when the value does not match kDelegation, leaving the caller to
// reject the whole record.
bool read_json(json::Reader& r, json::Value& v, Delegation& out) { return json::read_record(r, v, out, kDelegation); }
void write_json(json::Writer& w, const Delegation& x) { json::write_record(w, x, kDelegation); }
// Uses the same shape as write_json without the enclosing braces, so an event can write its own
// tag first and then these keys.
void write_json_fields(json::Writer& w, const Delegation& x) { json::write_fields(w, x, kDelegation); }

}  // namespace jov::core
