#include "core/thread.h"

#include "json/shape.h"

namespace jov::core {

namespace {

constexpr std::string_view kThreadKindNames[] = {"direct", "team"};

using AuthorValue = std::variant<Author::UserWithId, Author::Agent, Author::System>;

constexpr json::Field<Author::UserWithId> kUserFields[] = {
    json::optional<&Author::UserWithId::user_id>("user_id", json::Emit::omit_when_unset).leavable(),
};
constexpr json::Shape<Author::UserWithId> kUser{"struct variant Author::UserWithId", kUserFields};

constexpr json::Field<Author::Agent> kAgentFields[] = {
    json::required<&Author::Agent::agent_id>("agent_id"),
    json::required<&Author::Agent::label>("label"),
};
constexpr json::Shape<Author::Agent> kAgent{"struct variant Author::Agent", kAgentFields};

constexpr json::Shape<Author::System> kSystem{"struct variant Author::System", {}};

constexpr json::Case<AuthorValue> kAuthorCases[] = {
    json::variant_case<AuthorValue, Author::UserWithId, kUser>("user"),
    json::variant_case<AuthorValue, Author::Agent, kAgent>("agent"),
    json::variant_case<AuthorValue, Author::System, kSystem>("system"),
};
constexpr std::string_view kAuthorNames[] = {"user", "agent", "system"};
constexpr json::TaggedShape<AuthorValue> kAuthor{"internally tagged enum Author", "type", kAuthorCases, kAuthorNames};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, ThreadKind& out) { return json::read_enum(r, v, out, kThreadKindNames); }
void write_json(json::Writer& w, ThreadKind k) { json::write_enum(w, k, kThreadKindNames); }

bool read_json(json::Reader& r, json::Value& v, Author& out) { return json::read_tagged(r, v, out.value, kAuthor); }
void write_json(json::Writer& w, const Author& x) { json::write_tagged(w, x.value, kAuthor); }

void write_json(json::Writer& w, const TeamMemberRecord& x) {
  w.begin_object();
  w.key("agent_id");
  write_json(w, x.agent_id);
  w.key("position");
  json::write_json(w, x.position);
  w.end_object();
}

void write_json_fields(json::Writer& w, const ThreadRecord& x) {
  w.key("id");
  write_json(w, x.id);
  w.key("title");
  w.string(x.title);
  w.key("kind");
  write_json(w, x.kind);
  w.key("direct_agent");
  json::write_json(w, x.direct_agent);
  w.key("members");
  json::write_json(w, x.members);
  w.key("created_at_ms");
  json::write_json(w, x.created_at_ms);
  w.key("description");
  json::write_json(w, x.description);
  w.key("pinned");
  w.boolean(x.pinned);
  w.key("archived_at_ms");
  json::write_json(w, x.archived_at_ms);
  w.key("folder_id");
  json::write_json(w, x.folder_id);
  w.key("link_url");
  json::write_json(w, x.link_url);
  w.key("pinned_message_id");
  json::write_json(w, x.pinned_message_id);
}

void write_json(json::Writer& w, const ThreadRecord& x) {
  w.begin_object();
  write_json_fields(w, x);
  w.end_object();
}

void write_json_fields(json::Writer& w, const MessageRecord& x) {
  w.key("id");
  write_json(w, x.id);
  w.key("thread_id");
  write_json(w, x.thread_id);
  w.key("turn_id");
  json::write_json(w, x.turn_id);
  w.key("author");
  write_json(w, x.author);
  w.key("body");
  w.string(x.body);
  w.key("created_at_ms");
  json::write_json(w, x.created_at_ms);
  w.key("reply_to_id");
  json::write_json(w, x.reply_to_id);
  w.key("attachments");
  json::write_json(w, x.attachments);
}

void write_json(json::Writer& w, const MessageRecord& x) {
  w.begin_object();
  write_json_fields(w, x);
  w.end_object();
}

}  // namespace jov::core
