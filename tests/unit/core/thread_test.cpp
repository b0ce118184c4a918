/*
 * Checks the JSON of thread and message records. ThreadRecord writes every key in a fixed order,
 * ThreadKind reads as a lowercase name, and Author is tagged by "type" and read from object or
 * array form. MessageRecord nests its author and attachments, and its fields can also be written
 * into an object the caller opens.
 */
#include "core/thread.h"

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

TEST(ThreadRecord, DirectThreadWritesNullsAndEmptyMembers) {
  ThreadRecord t;
  t.id = ThreadId("t1");
  t.title = "Hello";
  t.direct_agent = AgentId("a1");
  t.created_at_ms = 5;
  // A direct thread writes its agent and an empty members list; each unset optional field appears
  // as null and pinned as false.
  EXPECT_EQ(json::to_text(t), R"({"id":"t1","title":"Hello","kind":"direct","direct_agent":"a1","members":[],)"
                              R"("created_at_ms":5,"description":null,"pinned":false,"archived_at_ms":null,)"
                              R"("folder_id":null,"link_url":null,"pinned_message_id":null})");
}

TEST(ThreadRecord, TeamThreadWithEveryFieldSet) {
  // Fields in order: id, title, kind, direct agent, members as agent and position, creation time,
  // description, pinned, archive time, folder, link and pinned message.
  ThreadRecord t{ThreadId("t2"),
                 "Team",
                 ThreadKind::team,
                 std::nullopt,
                 {{AgentId("a1"), 0}, {AgentId("a2"), 1}},
                 7,
                 "about",
                 true,
                 8,
                 FolderId("f1"),
                 "https://x.test/?a=1&b=\"2\"",
                 MessageId("m9")};
  // Quotes in the link are escaped while & and ? are written as they are.
  EXPECT_EQ(json::to_text(t),
            R"({"id":"t2","title":"Team","kind":"team","direct_agent":null,)"
            R"("members":[{"agent_id":"a1","position":0},{"agent_id":"a2","position":1}],"created_at_ms":7,)"
            R"("description":"about","pinned":true,"archived_at_ms":8,"folder_id":"f1",)"
            R"("link_url":"https://x.test/?a=1&b=\"2\"","pinned_message_id":"m9"})");
  // The copy compares equal to the original, members included.
  ThreadRecord copy = t;
  EXPECT_EQ(copy, t);
}

TEST(ThreadKind, Read) {
  // A kind may be a string or a map keyed by the name, and names are case-sensitive. An integer
  // fails on both paths with different messages: the direct path reports "expected value" and the
  // buffered path names the accepted shapes.
  expect_reads<ThreadKind>({
      {R"("team")", R"(ok:"team")"},
      {R"("direct")", R"(ok:"direct")"},
      {R"({"team":null})", R"(ok:"team")"},
      {R"("Team")", "err:unknown variant `Team`, expected `direct` or `team`"},
      {R"("room")", "err:unknown variant `room`, expected `direct` or `team`"},
      {R"(1)", "err:expected value", "err:invalid type: integer `1`, expected string or map"},
  });
}

TEST(Author, WrittenForms) {
  // A user author without an id leaves out user_id instead of writing null; an agent author
  // carries its label.
  EXPECT_EQ(json::to_text(Author::user(std::nullopt)), R"({"type":"user"})");
  EXPECT_EQ(json::to_text(Author::user(UserId("u1"))), R"({"type":"user","user_id":"u1"})");
  EXPECT_EQ(json::to_text(Author::agent(AgentId("a1"), "Ada")), R"({"type":"agent","agent_id":"a1","label":"Ada"})");
  EXPECT_EQ(json::to_text(Author::system()), R"({"type":"system"})");
}

TEST(Author, ReadObjectForm) {
  const std::string agent = R"(ok:{"type":"agent","agent_id":"a1","label":"Ada"})";
  const std::string variants = "expected one of `user`, `agent`, `system`";
  // Fields of other variants, like user_id on an agent, are ignored, and a null user_id reads as
  // absent. An integer type is an index on the buffered path, where 1 selects agent.
  expect_reads<Author>({
      {R"({"label":"Ada","agent_id":"a1","type":"agent"})", agent},
      {R"({"type":"agent","agent_id":"a1","label":"Ada","user_id":"u"})", agent},
      {R"({"type":"agent","agent_id":"a1"})", "err:missing field `label`"},
      {R"({"type":"agent"})", "err:missing field `agent_id`"},
      {R"({"type":"agent","agent_id":"a1","label":"A","label":"B"})", "err:duplicate field `label`"},
      {R"({"type":"agent","agent_id":5,"label":"A"})", "err:agent_id: invalid type: integer `5`, expected a string"},
      {R"({"type":"user"})", R"(ok:{"type":"user"})"},
      {R"({"type":"user","user_id":null})", R"(ok:{"type":"user"})"},
      {R"({"user_id":"u1","type":"user"})", R"(ok:{"type":"user","user_id":"u1"})"},
      {R"({"type":"user","user_id":"u1","user_id":"u2"})", "err:duplicate field `user_id`"},
      {R"({"type":"system","extra":1})", R"(ok:{"type":"system"})"},
      {R"({"type":"bot"})", "err:unknown variant `bot`, " + variants},
      {R"({"type":"System"})", "err:unknown variant `System`, " + variants},
      {R"({"agent_id":"a1","label":"A"})", "err:missing field `type`"},
      {R"({"type":"system","type":"system"})", "err:duplicate field `type`"},
      {R"({"type":null})", "err:invalid type: null, expected variant identifier"},
      // Only buffered content may name the variant by its index.
      {R"({"type":1,"agent_id":"a1","label":"Ada"})", "err:invalid type: integer `1`, expected variant identifier",
       agent},
      {R"({"type":3})", "err:invalid type: integer `3`, expected variant identifier",
       "err:invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"("user")", R"(err:invalid type: string "user", expected internally tagged enum Author)"},
      {R"(null)", "err:invalid type: null, expected internally tagged enum Author"},
  });
}

TEST(Author, ReadArrayForm) {
  // In array form the first element is the type and the rest are that variant's fields in order.
  // user_id may be left out or null, agent needs both id and label, and system takes nothing more.
  expect_reads<Author>({
      {R"(["user"])", R"(ok:{"type":"user"})"},
      {R"(["user","u1"])", R"(ok:{"type":"user","user_id":"u1"})"},
      {R"(["user",null])", R"(ok:{"type":"user"})"},
      {R"(["agent","a1","Ada"])", R"(ok:{"type":"agent","agent_id":"a1","label":"Ada"})"},
      {R"(["agent","a1"])", "err:invalid length 1, expected struct variant Author::Agent with 2 elements"},
      {R"(["agent","a1","Ada","x"])", "err:invalid length 3, expected 2 elements in sequence"},
      {R"(["system"])", R"(ok:{"type":"system"})"},
      {R"(["system",1])", "err:invalid length 1, expected 0 elements in sequence"},
      {R"([])", "err:missing field `type`"},
  });
}

TEST(MessageRecord, WrittenForm) {
  MessageRecord m;
  m.id = MessageId("m1");
  m.thread_id = ThreadId("t1");
  // Unset optionals are written as null, and no attachments as [].
  m.author = Author::user(std::nullopt);
  m.body = "hi\n";
  m.created_at_ms = 3;
  EXPECT_EQ(json::to_text(m), R"({"id":"m1","thread_id":"t1","turn_id":null,"author":{"type":"user"},)"
                              R"("body":"hi\n","created_at_ms":3,"reply_to_id":null,"attachments":[]})");

  m.turn_id = TurnId("u1");
  m.author = Author::agent(AgentId("a1"), "Ada");
  m.reply_to_id = MessageId("m0");
  // Its url comes from AttachmentRecord::url_for on the same thread and attachment ids. The
  // attachment's JSON is checked by splicing json::to_text(a) into the expected message.
  AttachmentRecord a{AttachmentId("f1"),
                     ThreadId("t1"),
                     MessageId("m1"),
                     "a.png",
                     "image/png",
                     4,
                     "/s/f1",
                     AttachmentRecord::url_for(ThreadId("t1"), AttachmentId("f1")),
                     2};
  m.attachments.push_back(a);
  EXPECT_EQ(json::to_text(m),
            R"({"id":"m1","thread_id":"t1","turn_id":"u1","author":{"type":"agent","agent_id":"a1","label":"Ada"},)"
            R"("body":"hi\n","created_at_ms":3,"reply_to_id":"m0","attachments":[)" +
                json::to_text(a) + "]}");

  // write_json_fields writes the record's keys without the surrounding braces, so a caller can put
  // its own "type" key first. Dropping the opening brace of to_text gives the same fields.
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("message_appended");
  write_json_fields(w, m);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"type":"message_appended",)" + json::to_text(m).substr(1));
}

}  // namespace
}  // namespace jov::core
