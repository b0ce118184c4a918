/*
 * Gives OriginKind and DestinationKind their JSON names and binds Origin, DestinationRef and
 * Assignee to field tables. As with the other enums, each name table is indexed by the enum value,
 * so its order must match the declaration. Assignee's shape nests a DestinationRef under
 * "destination", which goes through kDestination. person_message is the one constructor with
 * logic: it fills an origin from a thread and a message body.
 */
#include "core/origin.h"

#include "base/text.h"
#include "json/shape.h"

namespace jov::core {

namespace {
// Indexed by OriginKind, with person at 0 and outside at 2; the default Origin therefore writes
// "outside".
constexpr std::string_view kOriginKindNames[] = {"person", "routine", "outside"};
constexpr std::string_view kDestinationKindNames[] = {"direct", "team", "work_thread"};
}  // namespace

std::string_view name(OriginKind k) { return kOriginKindNames[static_cast<std::size_t>(k)]; }
bool read_json(json::Reader& r, json::Value& v, OriginKind& out) {
  return json::read_enum(r, v, out, kOriginKindNames);
}
void write_json(json::Writer& w, OriginKind k) { json::write_enum(w, k, kOriginKindNames); }

std::string_view name(DestinationKind k) { return kDestinationKindNames[static_cast<std::size_t>(k)]; }
bool read_json(json::Reader& r, json::Value& v, DestinationKind& out) {
  return json::read_enum(r, v, out, kDestinationKindNames);
}
void write_json(json::Writer& w, DestinationKind k) { json::write_enum(w, k, kDestinationKindNames); }

namespace {

// Only kind and source must be present when read; reference, quote and server may be missing.
constexpr json::Field<Origin> kOriginFields[] = {
    json::required<&Origin::kind>("kind"),           json::required<&Origin::source>("source"),
    json::optional<&Origin::reference>("reference"), json::optional<&Origin::quote>("quote"),
    json::optional<&Origin::server>("server"),
};
constexpr json::Shape<Origin> kOrigin{"struct Origin", kOriginFields};

// server comes first here but last in Origin; each table's own order fixes its written key order.
constexpr json::Field<DestinationRef> kDestinationFields[] = {
    json::optional<&DestinationRef::server>("server"),
    json::required<&DestinationRef::kind>("kind"),
    json::required<&DestinationRef::thread_id>("thread_id"),
};
constexpr json::Shape<DestinationRef> kDestination{"struct DestinationRef", kDestinationFields};

constexpr json::Field<Assignee> kAssigneeFields[] = {
    json::required<&Assignee::agent>("agent"),
    json::required<&Assignee::destination>("destination"),
};
constexpr json::Shape<Assignee> kAssignee{"struct Assignee", kAssigneeFields};

}  // namespace

// The reference stores the thread id's text, not the ThreadId. The quote is trimmed, so a body of
// "  hi\n" gives "hi", and a blank body still sets the quote, to "". server stays unset, so the
// origin names no other server.
Origin Origin::person_message(const ThreadId& thread, std::string_view body) {
  return Origin{OriginKind::person, "chat", thread.str(), base::trim_unicode(body), std::nullopt};
}

bool read_json(json::Reader& r, json::Value& v, Origin& out) { return json::read_record(r, v, out, kOrigin); }
void write_json(json::Writer& w, const Origin& x) { json::write_record(w, x, kOrigin); }
bool read_json(json::Reader& r, json::Value& v, DestinationRef& out) {
  return json::read_record(r, v, out, kDestination);
}
void write_json(json::Writer& w, const DestinationRef& x) { json::write_record(w, x, kDestination); }
bool read_json(json::Reader& r, json::Value& v, Assignee& out) { return json::read_record(r, v, out, kAssignee); }
void write_json(json::Writer& w, const Assignee& x) { json::write_record(w, x, kAssignee); }

}  // namespace jov::core
