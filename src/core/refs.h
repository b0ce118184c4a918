// References that name the parties of cross-agent work: an agent
// (`AgentRef`), a person (`UserRef`) and whoever asked for a delegation
// (`Requester`: an agent working in a thread, or a person).
//
// Every reference may name another server. An unset server means this
// server; a set one (even the empty text, even this server's own id) means
// another server, which the checks in core/remote.h refuse.
//
// JSON: `AgentRef` is {"server","agent"} and `UserRef` {"server","user"}, the
// server null when unset; `Requester` is tagged on "kind" first:
// {"kind":"bot","agent":{..},"thread_id":".."} or {"kind":"user","user":{..}}.
// Reading follows the same rules on every path (request bodies, stored
// documents, buffered content of a tagged value); a JSON string is never
// read as a reference, not even a qualified text.
//
// Plain values: they own their texts, copy deeply and are safe to move
// between threads. Nothing here fails except reading.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "core/ids.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

struct AgentRef {
  std::optional<ServerId> server;
  AgentId agent;

  // A reference to an agent of this server.
  static AgentRef local(AgentId agent) { return AgentRef{std::nullopt, std::move(agent)}; }

  // "@{agent}" for this server, "@{agent}@{server}" otherwise; the parts are
  // inserted unchanged.
  std::string qualified() const;

  friend bool operator==(const AgentRef&, const AgentRef&) = default;
};

struct UserRef {
  std::optional<ServerId> server;
  UserId user;

  friend bool operator==(const UserRef&, const UserRef&) = default;
};

struct Requester {
  // An agent asked while working in `thread_id`, the thread that gets the
  // outcome back. The thread is always present (it may be empty text).
  struct Bot {
    AgentRef agent;
    ThreadId thread_id;
    friend bool operator==(const Bot&, const Bot&) = default;
  };
  // A person asked.
  struct User {
    UserRef user;
    friend bool operator==(const User&, const User&) = default;
  };

  std::variant<Bot, User> value;

  static Requester bot(AgentRef agent, ThreadId thread_id) {
    return Requester{Bot{std::move(agent), std::move(thread_id)}};
  }
  static Requester user(UserRef user) { return Requester{User{std::move(user)}}; }

  // The server of the agent (bot) or of the person (user).
  const std::optional<ServerId>& server() const;

  // A bot: its agent's qualified text (the thread never appears). A person:
  // "user:{user}" for this server, "user:{user}@{server}" otherwise.
  std::string qualified() const;

  friend bool operator==(const Requester&, const Requester&) = default;
};

bool read_json(json::Reader& r, json::Value& v, AgentRef& out);
void write_json(json::Writer& w, const AgentRef& x);
bool read_json(json::Reader& r, json::Value& v, UserRef& out);
void write_json(json::Writer& w, const UserRef& x);
bool read_json(json::Reader& r, json::Value& v, Requester& out);
void write_json(json::Writer& w, const Requester& x);

}  // namespace jov::core
