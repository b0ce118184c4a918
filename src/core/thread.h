// Threads and messages of the workspace.
//
// A thread is one conversation: a direct thread with one agent or a team
// thread with member agents in a fixed order. A message belongs to a thread
// and names its author: a person (with or without a known user id), an agent
// (with its name as it was when the message was written) or the system.
//
// JSON: the records are written as compact objects with their fields in
// declaration order, an unset optional as null, lists always (also when
// empty); they are never read (the store rebuilds them from its columns).
// `ThreadKind` is a bare string, "direct" or "team". `Author` is tagged on
// "type", the tag first: {"type":"user"} or {"type":"user","user_id":..},
// {"type":"agent","agent_id":..,"label":..}, {"type":"system"}. Both are read
// from the store's columns.
//
// Plain values: they own their texts and are safe to copy and move between
// threads. Nothing here fails except reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/attachment.h"
#include "core/ids.h"
#include "core/turn.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

enum class ThreadKind { direct, team };

bool read_json(json::Reader& r, json::Value& v, ThreadKind& out);
void write_json(json::Writer& w, ThreadKind k);

struct TeamMemberRecord {
  AgentId agent_id;
  std::uint32_t position = 0;  // place in the team's member order

  friend bool operator==(const TeamMemberRecord&, const TeamMemberRecord&) = default;
};

struct ThreadRecord {
  ThreadId id;
  std::string title;
  ThreadKind kind = ThreadKind::direct;
  std::optional<AgentId> direct_agent;    // the agent of a direct thread
  std::vector<TeamMemberRecord> members;  // the members of a team thread
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> description;
  bool pinned = false;
  std::optional<std::uint64_t> archived_at_ms;  // unset: not archived
  std::optional<FolderId> folder_id;            // unset: in no folder
  std::optional<std::string> link_url;
  std::optional<MessageId> pinned_message_id;

  friend bool operator==(const ThreadRecord&, const ThreadRecord&) = default;
};

struct Author {
  // A person; the user id is unset when it is not known.
  struct UserWithId {
    std::optional<UserId> user_id;
    friend bool operator==(const UserWithId&, const UserWithId&) = default;
  };
  // An agent, with its name as it was when the message was written.
  struct Agent {
    AgentId agent_id;
    std::string label;
    friend bool operator==(const Agent&, const Agent&) = default;
  };
  struct System {
    friend bool operator==(const System&, const System&) = default;
  };

  std::variant<UserWithId, Agent, System> value;

  static Author user(std::optional<UserId> user_id) { return Author{UserWithId{std::move(user_id)}}; }
  static Author agent(AgentId agent_id, std::string label) {
    return Author{Agent{std::move(agent_id), std::move(label)}};
  }
  static Author system() { return Author{System{}}; }

  friend bool operator==(const Author&, const Author&) = default;
};

bool read_json(json::Reader& r, json::Value& v, Author& out);
void write_json(json::Writer& w, const Author& x);

struct MessageRecord {
  MessageId id;
  ThreadId thread_id;
  std::optional<TurnId> turn_id;  // the turn that produced or carried it
  Author author;
  std::string body;
  std::uint64_t created_at_ms = 0;
  std::optional<MessageId> reply_to_id;  // the message this one answers
  std::vector<AttachmentRecord> attachments;

  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

// write_json writes the record as an object; write_json_fields writes its
// keys and values without the braces, for a record that stands flattened
// after an event's tag.
void write_json(json::Writer& w, const TeamMemberRecord& x);
void write_json(json::Writer& w, const ThreadRecord& x);
void write_json_fields(json::Writer& w, const ThreadRecord& x);
void write_json(json::Writer& w, const MessageRecord& x);
void write_json_fields(json::Writer& w, const MessageRecord& x);

}  // namespace jov::core
