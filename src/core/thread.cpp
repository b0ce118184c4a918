/*
 * Maps thread and message types to JSON. ThreadKind becomes a bare name from a table, and Author
 * becomes an object tagged on "type" that selects one of three variant shapes. The records go
 * through write-only field tables. Each record has a full-object writer and a fields-only writer
 * over the same table, so both emit the same keys in the same order.
 */
#include "core/thread.h"

#include "json/shape.h"

namespace jov::core {

namespace {

// Names pair with ThreadKind values by position, so this list must follow the enum's declaration
// order.
constexpr std::string_view kThreadKindNames[] = {"direct", "team"};

using AuthorValue = std::variant<Author::UserWithId, Author::Agent, Author::System>;

// The user id is left out of the output when unset and may be absent when read, so {"type":"user"}
// stands for a person with no known id.
constexpr json::Field<Author::UserWithId> kAuthorUserFields[] = {
    json::optional<&Author::UserWithId::user_id>("user_id", json::Emit::omit_when_unset).leavable(),
};
constexpr json::Shape<Author::UserWithId> kAuthorUser{"struct variant Author::UserWithId", kAuthorUserFields};

constexpr json::Field<Author::Agent> kAgentFields[] = {
    json::required<&Author::Agent::agent_id>("agent_id"),
    json::required<&Author::Agent::label>("label"),
};
constexpr json::Shape<Author::Agent> kAgent{"struct variant Author::Agent", kAgentFields};

// System has no fields, so its object holds only the tag.
constexpr json::Shape<Author::System> kSystem{"struct variant Author::System", {}};

// The cases follow the order of AuthorValue's alternatives, and kAuthorNames repeats the same tag
// strings in that same order.
constexpr json::Case<AuthorValue> kAuthorCases[] = {
    json::variant_case<AuthorValue, Author::UserWithId, kAuthorUser>("user"),
    json::variant_case<AuthorValue, Author::Agent, kAgent>("agent"),
    json::variant_case<AuthorValue, Author::System, kSystem>("system"),
};
constexpr std::string_view kAuthorNames[] = {"user", "agent", "system"};
// The tag key is "type"; each case's shape supplies the rest of the object.
constexpr json::TaggedShape<AuthorValue> kAuthor{"internally tagged enum Author", "type", kAuthorCases, kAuthorNames};

// The records are written, never read: the store rebuilds them from its
// columns.
constexpr json::Field<TeamMemberRecord> kTeamMemberRecordFields[] = {
    json::written<&TeamMemberRecord::agent_id>("agent_id"),
    json::written<&TeamMemberRecord::position>("position"),
};
constexpr json::Shape<TeamMemberRecord> kTeamMemberRecord{"struct TeamMemberRecord", kTeamMemberRecordFields};

// The table order is the output order; unset optionals such as description or folder_id appear as
// null rather than being left out.
constexpr json::Field<ThreadRecord> kThreadRecordFields[] = {
    json::written<&ThreadRecord::id>("id"),
    json::written<&ThreadRecord::title>("title"),
    json::written<&ThreadRecord::kind>("kind"),
    json::written<&ThreadRecord::direct_agent>("direct_agent"),
    json::written<&ThreadRecord::members>("members"),
    json::written<&ThreadRecord::created_at_ms>("created_at_ms"),
    json::written<&ThreadRecord::description>("description"),
    json::written<&ThreadRecord::pinned>("pinned"),
    json::written<&ThreadRecord::archived_at_ms>("archived_at_ms"),
    json::written<&ThreadRecord::folder_id>("folder_id"),
    json::written<&ThreadRecord::link_url>("link_url"),
    json::written<&ThreadRecord::pinned_message_id>("pinned_message_id"),
};
constexpr json::Shape<ThreadRecord> kThreadRecord{"struct ThreadRecord", kThreadRecordFields};

// author is written through the Author writer, so its tagged object nests under the "author" key.
constexpr json::Field<MessageRecord> kMessageRecordFields[] = {
    json::written<&MessageRecord::id>("id"),
    json::written<&MessageRecord::thread_id>("thread_id"),
    json::written<&MessageRecord::turn_id>("turn_id"),
    json::written<&MessageRecord::author>("author"),
    json::written<&MessageRecord::body>("body"),
    json::written<&MessageRecord::created_at_ms>("created_at_ms"),
    json::written<&MessageRecord::reply_to_id>("reply_to_id"),
    json::written<&MessageRecord::attachments>("attachments"),
};
constexpr json::Shape<MessageRecord> kMessageRecord{"struct MessageRecord", kMessageRecordFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, ThreadKind& out) {
  return json::read_enum(r, v, out, kThreadKindNames);
}
void write_json(json::Writer& w, ThreadKind k) { json::write_enum(w, k, kThreadKindNames); }

// Reads straight into the variant; the "type" tag picks the alternative, and the fields of that
// case are read through its shape.
bool read_json(json::Reader& r, json::Value& v, Author& out) { return json::read_tagged(r, v, out.value, kAuthor); }
void write_json(json::Writer& w, const Author& x) { json::write_tagged(w, x.value, kAuthor); }

void write_json(json::Writer& w, const TeamMemberRecord& x) { json::write_record(w, x, kTeamMemberRecord); }

// Shares kThreadRecord with write_json below, so a change to the table changes both outputs.
void write_json_fields(json::Writer& w, const ThreadRecord& x) { json::write_fields(w, x, kThreadRecord); }
void write_json(json::Writer& w, const ThreadRecord& x) { json::write_record(w, x, kThreadRecord); }

void write_json_fields(json::Writer& w, const MessageRecord& x) { json::write_fields(w, x, kMessageRecord); }
void write_json(json::Writer& w, const MessageRecord& x) { json::write_record(w, x, kMessageRecord); }

}  // namespace jov::core
