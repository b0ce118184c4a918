/*
 * Covers Origin, DestinationRef and Assignee. An Origin has a kind, a source and three optional
 * fields, and every key is written in a fixed order, as null when unset. The default Origin has
 * kind outside and source unknown. Origin::person_message builds a chat origin from a thread id
 * and the trimmed message body. Each type reads from an object, where key order is free and
 * unknown keys are ignored, or from a positional array of fixed length.
 */
#include "core/origin.h"

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

TEST(Origin, WrittenWithEveryKeyInOrder) {
  // Unset optional fields are still written, as null, so both written forms carry all five keys.
  Origin chat{OriginKind::person, "chat", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(chat), R"({"kind":"person","source":"chat","reference":null,"quote":null,"server":null})");
  Origin full{OriginKind::routine, "cron", "nightly", "say \"hi\"", ServerId("s1")};
  EXPECT_EQ(json::to_text(full),
            R"({"kind":"routine","source":"cron","reference":"nightly","quote":"say \"hi\"","server":"s1"})");
}

// Default construction fills in kind outside and source unknown and leaves the optional fields
// null.
TEST(Origin, DefaultIsTheFallbackOfARequestWithoutOne) {
  EXPECT_EQ(json::to_text(Origin{}),
            R"({"kind":"outside","source":"unknown","reference":null,"quote":null,"server":null})");
}

TEST(Origin, PersonMessageQuotesTheTrimmedBody) {
  // The body is trimmed of Unicode white space at both ends, including the no-break space, while
  // inner newlines and spaces stay. The thread id becomes the reference, and server stays unset.
  Origin o = Origin::person_message(ThreadId("t1"), "\u00a0 hello\n there \t\n");
  EXPECT_EQ(o, (Origin{OriginKind::person, "chat", "t1", "hello\n there", std::nullopt}));
  // A body of only blanks gives an empty quote, not a missing one.
  EXPECT_EQ(Origin::person_message(ThreadId("t1"), "  ").quote, "");
}

TEST(ReadOrigin, ObjectForm) {
  // Only kind and source are required. kind may be a plain name or a one-key map to null, and
  // names are case sensitive. Errors on a field carry the field name as a prefix.
  const std::string chat = R"(ok:{"kind":"person","source":"chat","reference":null,"quote":null,"server":null})";
  expect_reads<Origin>({
      {R"({"kind":"person","source":"chat"})", chat},
      {R"({"source":"chat","server":null,"quote":null,"reference":null,"kind":"person"})", chat},
      {R"({"kind":{"person":null},"source":"chat","extra":[1,2]})", chat},
      {R"({"kind":"outside","source":"x","server":""})",
       R"(ok:{"kind":"outside","source":"x","reference":null,"quote":null,"server":""})"},
      {R"({})", "err:missing field `kind`"},
      {R"({"quote":"q"})", "err:missing field `kind`"},
      {R"({"kind":"person"})", "err:missing field `source`"},
      {R"({"kind":"Person","source":"chat"})",
       "err:kind: unknown variant `Person`, expected one of `person`, `routine`, `outside`"},
      {R"({"kind":"person","source":"chat","source":"ui"})", "err:duplicate field `source`"},
      {R"({"kind":"person","source":null})", "err:source: invalid type: null, expected a string"},
      {R"({"kind":"person","source":"chat","quote":5})", "err:quote: invalid type: integer `5`, expected a string"},
      // A kind that is no name: the reader's expected-value error.
      {R"({"kind":null,"source":"chat"})", "err:kind: expected value",
       "err:kind: invalid type: null, expected string or map"},
      {R"({"kind":0,"source":"chat"})", "err:kind: expected value",
       "err:kind: invalid type: integer `0`, expected string or map"},
      {R"("person")", R"(err:invalid type: string "person", expected struct Origin)"},
  });
}

TEST(ReadOrigin, ArrayFormNeedsAllFive) {
  // Unlike the object form, the array form has no optional tail: all five positions must be
  // present, with null for unset fields. Six elements are rejected, and that row lists two error
  // texts.
  expect_reads<Origin>({
      {R"(["person","chat",null,null,null])",
       R"(ok:{"kind":"person","source":"chat","reference":null,"quote":null,"server":null})"},
      {R"(["routine","cron","r","q","s"])",
       R"(ok:{"kind":"routine","source":"cron","reference":"r","quote":"q","server":"s"})"},
      {R"(["person","chat"])", "err:invalid length 2, expected struct Origin with 5 elements"},
      {R"(["person","chat",null,null])", "err:invalid length 4, expected struct Origin with 5 elements"},
      {R"(["person","chat",null,null,null,null])", "err:trailing characters",
       "err:invalid length 6, expected 5 elements in sequence"},
  });
}

TEST(Destination, WrittenForms) {
  // DestinationRef writes server first, as null for a local target, then kind and thread_id.
  EXPECT_EQ(json::to_text(DestinationRef{std::nullopt, DestinationKind::work_thread, ThreadId("t1")}),
            R"({"server":null,"kind":"work_thread","thread_id":"t1"})");
  // AgentRef::local leaves the server null. The empty thread id is kept and written as an empty
  // string.
  Assignee a{AgentRef::local(AgentId("a1")), DestinationRef{ServerId("s1"), DestinationKind::team, ThreadId("")}};
  EXPECT_EQ(json::to_text(a),
            R"({"agent":{"server":null,"agent":"a1"},"destination":{"server":"s1","kind":"team","thread_id":""}})");
}

TEST(ReadDestination, ObjectAndArrayForms) {
  // kind accepts a name or a single-key map whose value must be null; a map with two keys or an
  // unknown name fails. An empty server string is kept rather than read as null. The row for a
  // team map holding an empty object lists both an error and a successful read, so the two
  // outcomes need not agree.
  expect_reads<DestinationRef>({
      {R"({"kind":"team","thread_id":"t1","anything":{"a":1}})",
       R"(ok:{"server":null,"kind":"team","thread_id":"t1"})"},
      {R"({"kind":"work_thread","thread_id":"t1","server":""})",
       R"(ok:{"server":"","kind":"work_thread","thread_id":"t1"})"},
      {R"({"kind":{"team":null},"thread_id":"t1"})", R"(ok:{"server":null,"kind":"team","thread_id":"t1"})"},
      {R"({"kind":{"team":1},"thread_id":"t1"})", "err:kind.team: invalid type: integer `1`, expected unit"},
      {R"({"kind":{"team":{}},"thread_id":"t1"})", "err:kind.team: invalid type: map, expected unit",
       R"(ok:{"server":null,"kind":"team","thread_id":"t1"})"},
      {R"({"kind":{"team":null,"direct":null},"thread_id":"t1"})", "err:kind: expected value",
       "err:kind: invalid value: map, expected map with a single key"},
      {R"({"kind":{"Team":null},"thread_id":"t1"})",
       "err:kind: unknown variant `Team`, expected one of `direct`, `team`, `work_thread`"},
      {R"({"kind":"team","kind":"direct","thread_id":"t1"})", "err:duplicate field `kind`"},
      {R"({"thread_id":"t1"})", "err:missing field `kind`"},
      {R"({"server":"s"})", "err:missing field `kind`"},
      {R"({"kind":"direct"})", "err:missing field `thread_id`"},
      {R"([null,"direct","t1"])", R"(ok:{"server":null,"kind":"direct","thread_id":"t1"})"},
      {R"([null,"direct"])", "err:invalid length 2, expected struct DestinationRef with 3 elements"},
      {R"(7)", "err:invalid type: integer `7`, expected struct DestinationRef"},
  });
}

TEST(ReadAssignee, ObjectAndArrayForms) {
  // Assignee nests an AgentRef and a DestinationRef. The object form and the array of two nested
  // arrays read to the same value. Errors in a nested field carry the dotted path, such as
  // destination.kind.
  const std::string ok =
      R"(ok:{"agent":{"server":null,"agent":"a1"},"destination":{"server":null,"kind":"direct","thread_id":"t1"}})";
  expect_reads<Assignee>({
      {R"({"destination":{"kind":"direct","thread_id":"t1"},"agent":{"agent":"a1"}})", ok},
      {R"([[null,"a1"],[null,"direct","t1"]])", ok},
      {R"({"agent":{"agent":"a1"}})", "err:missing field `destination`"},
      {R"({})", "err:missing field `agent`"},
      {R"({"agent":{"agent":"a1"},"destination":{"thread_id":"t1"}})", "err:destination: missing field `kind`"},
      {R"({"agent":{"agent":"a1"},"destination":{"kind":"dm","thread_id":"t1"}})",
       "err:destination.kind: unknown variant `dm`, expected one of `direct`, `team`, `work_thread`"},
      {R"({"agent":null,"destination":{"kind":"direct","thread_id":"t1"}})",
       "err:agent: invalid type: null, expected struct AgentRef"},
      {R"([[null,"a1"]])", "err:invalid length 1, expected struct Assignee with 2 elements"},
      {R"("a1")", R"(err:invalid type: string "a1", expected struct Assignee)"},
  });
}

}  // namespace
}  // namespace jov::core
