/*
 * Implements the qualified text forms and the JSON forms of agent, person and requester
 * references. AgentRef and UserRef are read and written as plain records through their field
 * tables. Requester goes through a tagged shape that selects Bot or User from "kind". `server()`
 * and `qualified()` test for Bot and otherwise treat the value as User.
 */
#include "core/refs.h"

#include <fmt/format.h>

#include "json/shape.h"

namespace jov::core {

namespace {

constexpr json::Field<AgentRef> kAgentRefFields[] = {
    json::optional<&AgentRef::server>("server"),
    json::required<&AgentRef::agent>("agent"),
};
constexpr json::Shape<AgentRef> kAgentRef{"struct AgentRef", kAgentRefFields};

constexpr json::Field<UserRef> kUserRefFields[] = {
    json::optional<&UserRef::server>("server"),
    json::required<&UserRef::user>("user"),
};
constexpr json::Shape<UserRef> kUserRef{"struct UserRef", kUserRefFields};

}  // namespace

std::string AgentRef::qualified() const {
  // Only the server's presence is tested: agent "ada" with server "s1" gives "@ada@s1", and a set
  // but empty server still takes the long form.
  if (server) return fmt::format("@{}@{}", agent, *server);
  return fmt::format("@{}", agent);
}

const std::optional<ServerId>& Requester::server() const {
  // Returns a reference into the held alternative, usable only while this Requester lives and
  // keeps the same alternative.
  if (const Bot* b = std::get_if<Bot>(&value)) return b->agent.server;
  // The variant has only Bot and User, so after the Bot test std::get cannot fail.
  return std::get<User>(value).user.server;
}

std::string Requester::qualified() const {
  if (const Bot* b = std::get_if<Bot>(&value)) return b->agent.qualified();
  const UserRef& u = std::get<User>(value).user;
  // For example, user "u1" on server "s1" gives "user:u1@s1".
  if (u.server) return fmt::format("user:{}@{}", u.user, *u.server);
  return fmt::format("user:{}", u.user);
}

bool read_json(json::Reader& r, json::Value& v, AgentRef& out) { return json::read_record(r, v, out, kAgentRef); }
void write_json(json::Writer& w, const AgentRef& x) { json::write_record(w, x, kAgentRef); }
bool read_json(json::Reader& r, json::Value& v, UserRef& out) { return json::read_record(r, v, out, kUserRef); }
void write_json(json::Writer& w, const UserRef& x) { json::write_record(w, x, kUserRef); }

namespace {

using RequesterValue = std::variant<Requester::Bot, Requester::User>;

constexpr json::Field<Requester::Bot> kBotFields[] = {
    json::required<&Requester::Bot::agent>("agent"),
    json::required<&Requester::Bot::thread_id>("thread_id"),
};
constexpr json::Shape<Requester::Bot> kBot{"struct variant Requester::Bot", kBotFields};

constexpr json::Field<Requester::User> kUserFields[] = {
    json::required<&Requester::User::user>("user"),
};
constexpr json::Shape<Requester::User> kUser{"struct variant Requester::User", kUserFields};

constexpr json::Case<RequesterValue> kRequesterCases[] = {
    json::variant_case<RequesterValue, Requester::Bot, kBot>("bot"),
    json::variant_case<RequesterValue, Requester::User, kUser>("user"),
};
// The names follow the variant's alternative order, bot then user.
constexpr std::string_view kRequesterNames[] = {"bot", "user"};
constexpr json::TaggedShape<RequesterValue> kRequester{"internally tagged enum Requester", "kind", kRequesterCases,
                                                       kRequesterNames};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, Requester& out) {
  return json::read_tagged(r, v, out.value, kRequester);
}
void write_json(json::Writer& w, const Requester& x) { json::write_tagged(w, x.value, kRequester); }

}  // namespace jov::core
