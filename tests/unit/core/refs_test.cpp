/*
 * Checks the reference types that name agents, users and requesters. It covers the qualified text
 * each forms ("@agent", "@agent@server", "user:id", "user:id@server"), which server a requester
 * belongs to, their written JSON, that copies share no state, and how each is read from object and
 * array JSON on both paths. A Requester is either a bot (an agent reference plus a thread) or a
 * user reference, and it takes its server from that party.
 */
#include "core/refs.h"

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

// Builds an agent reference with a server, even an empty one; AgentRef::local is the form with no
// server.
AgentRef remote_agent(std::string agent, std::string server) { return AgentRef{ServerId(server), AgentId(agent)}; }

TEST(References, QualifiedTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // A user's form is prefixed with "user:" and puts any server after an "@", while a bot's form is
  // exactly that of its agent.
  const Case cases[] = {
      {AgentRef::local(AgentId("a1")).qualified(), "@a1"},
      {remote_agent("a1", "s1").qualified(), "@a1@s1"},
      // An empty server is still a server.
      {remote_agent("a1", "").qualified(), "@a1@"},
      // Parts go in unchanged.
      {remote_agent(" A b", "S@1").qualified(), "@ A b@S@1"},
      // A bot's thread never appears.
      {Requester::bot(remote_agent("a1", "s1"), ThreadId("t1")).qualified(), "@a1@s1"},
      {Requester::bot(AgentRef::local(AgentId("a1")), ThreadId("t1")).qualified(), "@a1"},
      {Requester::user(UserRef{std::nullopt, UserId("u1")}).qualified(), "user:u1"},
      {Requester::user(UserRef{ServerId("s1"), UserId("u1")}).qualified(), "user:u1@s1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(References, RequesterServerIsItsPartysServer) {
  EXPECT_EQ(Requester::bot(remote_agent("a1", "s1"), ThreadId("t1")).server(), ServerId("s1"));
  // The bot's thread is named "s1" here to show it plays no part: a bot with a local agent has no
  // server.
  EXPECT_EQ(Requester::bot(AgentRef::local(AgentId("a1")), ThreadId("s1")).server(), std::nullopt);
  EXPECT_EQ(Requester::user(UserRef{ServerId("s2"), UserId("u1")}).server(), ServerId("s2"));
}

TEST(References, WrittenForms) {
  // References write their server first, as null when absent. A Requester writes its "kind" tag
  // before its fields, and quotes inside ids are escaped.
  EXPECT_EQ(json::to_text(AgentRef::local(AgentId("a1"))), R"({"server":null,"agent":"a1"})");
  EXPECT_EQ(json::to_text(remote_agent("a1", "s1")), R"({"server":"s1","agent":"a1"})");
  EXPECT_EQ(json::to_text(UserRef{std::nullopt, UserId("u1")}), R"({"server":null,"user":"u1"})");
  EXPECT_EQ(json::to_text(Requester::bot(remote_agent("a1", "s1"), ThreadId("t1"))),
            R"({"kind":"bot","agent":{"server":"s1","agent":"a1"},"thread_id":"t1"})");
  EXPECT_EQ(json::to_text(Requester::user(UserRef{ServerId("s1"), UserId("u\"1")})),
            R"({"kind":"user","user":{"server":"s1","user":"u\"1"}})");
}

TEST(References, CopiesAreIndependent) {
  Requester a = Requester::bot(remote_agent("a1", "s1"), ThreadId("t1"));
  Requester b = a;
  // Clearing the server on the copy's agent leaves the original untouched, so the two qualify
  // differently and compare unequal.
  std::get<Requester::Bot>(b.value).agent.server.reset();
  EXPECT_EQ(a.qualified(), "@a1@s1");
  EXPECT_EQ(b.qualified(), "@a1");
  EXPECT_NE(a, b);
}

TEST(ReadAgentRef, ObjectAndArrayForms) {
  // The object form needs "agent" but may leave out "server", which then reads as null. Key names
  // are case-sensitive, unknown keys are ignored and a repeated key fails. The array form is
  // [server, agent] and needs both elements; given a third, the direct path reports trailing
  // characters while the buffered path reports the length.
  expect_reads<AgentRef>({
      {R"({"agent":"a1"})", R"(ok:{"server":null,"agent":"a1"})"},
      {R"({"server":null,"agent":"a1"})", R"(ok:{"server":null,"agent":"a1"})"},
      {R"({"agent":"a1","server":"s1","note":[1]})", R"(ok:{"server":"s1","agent":"a1"})"},
      {R"({"server":"","agent":"a1"})", R"(ok:{"server":"","agent":"a1"})"},
      {R"({"server":"s1"})", "err:missing field `agent`"},
      {R"({"Agent":"a1"})", "err:missing field `agent`"},
      {R"({"agent":"a1","agent":"a2"})", "err:duplicate field `agent`"},
      {R"({"agent":null})", "err:agent: invalid type: null, expected a string"},
      {R"({"agent":"a1","server":7})", "err:server: invalid type: integer `7`, expected a string"},
      {R"("@a1@s1")", R"(err:invalid type: string "@a1@s1", expected struct AgentRef)"},
      {R"(null)", "err:invalid type: null, expected struct AgentRef"},
      {R"(true)", "err:invalid type: boolean `true`, expected struct AgentRef"},
      {R"([null,"a1"])", R"(ok:{"server":null,"agent":"a1"})"},
      {R"(["s1","a1"])", R"(ok:{"server":"s1","agent":"a1"})"},
      {R"([null])", "err:invalid length 1, expected struct AgentRef with 2 elements"},
      {R"([])", "err:invalid length 0, expected struct AgentRef with 2 elements"},
      {R"([null,"a1","x"])", "err:trailing characters", "err:invalid length 3, expected 2 elements in sequence"},
  });
}

TEST(ReadUserRef, ObjectAndArrayForms) {
  // UserRef follows the same reading rules as AgentRef, with "user" as its required key.
  expect_reads<UserRef>({
      {R"({"user":"u1"})", R"(ok:{"server":null,"user":"u1"})"},
      {R"({"server":"s1","user":"u1"})", R"(ok:{"server":"s1","user":"u1"})"},
      {R"({"server":null})", "err:missing field `user`"},
      {R"({"user":"u1","user":"u1"})", "err:duplicate field `user`"},
      {R"(["s1"])", "err:invalid length 1, expected struct UserRef with 2 elements"},
      {R"("user:u1")", R"(err:invalid type: string "user:u1", expected struct UserRef)"},
  });
}

TEST(ReadRequester, ObjectForm) {
  // Expected outcome shared by the bot cases with a local agent; the nested agent may be given in
  // object or array form.
  const std::string bot = R"(ok:{"kind":"bot","agent":{"server":null,"agent":"a1"},"thread_id":"t1"})";
  // "kind" picks the variant: bot needs agent and thread_id, and user needs user. Errors inside a
  // nested reference carry its field name as a path, such as "agent: missing field". Of integer
  // kinds, 1 selects user and 2 lies past the two variants.
  expect_reads<Requester>({
      {R"({"kind":"bot","agent":{"agent":"a1"},"thread_id":"t1"})", bot},
      // The tag may stand anywhere; it is written first.
      {R"({"agent":{"agent":"a1"},"thread_id":"t1","kind":"bot"})", bot},
      {R"({"thread_id":"t1","x":{},"agent":["s1","a1"],"kind":"bot"})",
       R"(ok:{"kind":"bot","agent":{"server":"s1","agent":"a1"},"thread_id":"t1"})"},
      // The thread is required but may be empty text.
      {R"({"kind":"bot","agent":{"agent":"a1"},"thread_id":""})",
       R"(ok:{"kind":"bot","agent":{"server":null,"agent":"a1"},"thread_id":""})"},
      {R"({"kind":"bot","agent":{"agent":"a1"}})", "err:missing field `thread_id`"},
      {R"({"kind":"bot","agent":{"agent":"a1"},"thread_id":null})",
       "err:thread_id: invalid type: null, expected a string"},
      {R"({"kind":"bot","thread_id":"t1"})", "err:missing field `agent`"},
      {R"({"kind":"bot","agent":{"server":"s1"},"thread_id":"t1"})", "err:agent: missing field `agent`"},
      {R"({"kind":"bot","agent":"@a1","thread_id":"t1"})",
       R"(err:agent: invalid type: string "@a1", expected struct AgentRef)"},
      {R"({"kind":"bot","agent":{"agent":"a1"},"agent":{"agent":"a2"},"thread_id":"t1"})",
       "err:duplicate field `agent`"},
      {R"({"kind":"user","user":{"user":"u1"}})", R"(ok:{"kind":"user","user":{"server":null,"user":"u1"}})"},
      {R"({"kind":"user","user":"u1"})", R"(err:user: invalid type: string "u1", expected struct UserRef)"},
      {R"({"kind":"user"})", "err:missing field `user`"},
      {R"({"kind":"Bot","agent":{"agent":"a1"},"thread_id":"t1"})",
       "err:unknown variant `Bot`, expected `bot` or `user`"},
      {R"({"agent":{"agent":"a1"},"thread_id":"t1"})", "err:missing field `kind`"},
      {R"({"kind":"user","kind":"user","user":{"user":"u1"}})", "err:duplicate field `kind`"},
      {R"({"kind":null})", "err:invalid type: null, expected variant identifier"},
      // Only a buffered value may name its variant by index.
      {R"({"kind":1,"user":{"user":"u1"}})", "err:invalid type: integer `1`, expected variant identifier",
       R"(ok:{"kind":"user","user":{"server":null,"user":"u1"}})"},
      {R"({"kind":2})", "err:invalid type: integer `2`, expected variant identifier",
       "err:invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"("@a1@s1")", R"(err:invalid type: string "@a1@s1", expected internally tagged enum Requester)"},
      {R"(null)", "err:invalid type: null, expected internally tagged enum Requester"},
  });
}

TEST(ReadRequester, ArrayForm) {
  // The array form starts with the kind and then gives the variant's fields in order: bot as agent
  // then thread, and user as the user alone. An empty array reports the missing "kind" field, and
  // an unknown kind lists the accepted names.
  expect_reads<Requester>({
      {R"(["bot",{"agent":"a1"},"t1"])", R"(ok:{"kind":"bot","agent":{"server":null,"agent":"a1"},"thread_id":"t1"})"},
      {R"(["user",[null,"u1"]])", R"(ok:{"kind":"user","user":{"server":null,"user":"u1"}})"},
      {R"(["bot"])", "err:invalid length 0, expected struct variant Requester::Bot with 2 elements"},
      {R"(["bot",{"agent":"a1"}])", "err:invalid length 1, expected struct variant Requester::Bot with 2 elements"},
      {R"(["user"])", "err:invalid length 0, expected struct variant Requester::User with 1 element"},
      {R"([])", "err:missing field `kind`"},
      // The variant's fields always come from buffered content.
      {R"(["user",{"user":"u1"},5])", "err:invalid length 2, expected 1 element in sequence"},
      {R"(["robot"])", "err:unknown variant `robot`, expected `bot` or `user`"},
  });
}

}  // namespace
}  // namespace jov::core
