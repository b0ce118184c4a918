/*
 * Checks the JSON forms of the turn, permission, folder and attachment records and their enums.
 * Written forms are compared with exact text, so both the field order and the spelling of each key
 * are fixed. The read tables list each input with the outcomes `expect_reads` must see for it. The
 * last test checks that `write_json_fields` writes the same fields as a standalone record, so it
 * can add them to an enclosing object.
 */
#include "core/turn.h"

#include <gtest/gtest.h>

#include "core/attachment.h"
#include "core/folder.h"
#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

TEST(TurnRecord, WrittenForm) {
  // An unset `ended_at_ms` is still written, as `null`, not left out.
  TurnRecord t{TurnId("u1"), ThreadId("t1"), AgentId("a1"), TurnState::running, 100, std::nullopt};
  EXPECT_EQ(json::to_text(t),
            R"({"id":"u1","thread_id":"t1","agent_id":"a1","state":"running","started_at_ms":100,"ended_at_ms":null})");
  // A finished turn carries both its final state and its end time; the other fields keep their
  // order.
  t.state = TurnState::completed;
  t.ended_at_ms = 250;
  EXPECT_EQ(
      json::to_text(t),
      R"({"id":"u1","thread_id":"t1","agent_id":"a1","state":"completed","started_at_ms":100,"ended_at_ms":250})");
}

TEST(TurnState, NamesLivenessAndReadBack) {
  struct Case {
    TurnState state;
    std::string text;
    bool live;
  };
  const Case cases[] = {
      {TurnState::running, R"("running")", true},      {TurnState::waiting_permission, R"("waiting_permission")", true},
      {TurnState::completed, R"("completed")", false}, {TurnState::failed, R"("failed")", false},
      {TurnState::cancelled, R"("cancelled")", false}, {TurnState::interrupted, R"("interrupted")", false},
  };
  // Each state must be written as its quoted name, read back from that text to itself, and count
  // as live only for `running` and `waiting_permission`.
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_text(c.state), c.text);
    EXPECT_EQ(is_live(c.state), c.live) << c.text;
    auto back = json::from_text<TurnState>(c.text);
    // ASSERT leaves the whole test when reading fails, so `*back` below is never reached on an
    // empty result.
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.state);
  }
}

// A state is read from a bare string or from a map of one key whose value is null. Names must
// match exactly, so `Running` and `waiting-permission` are refused with the full list of variants.
// An entry with a second outcome, as for `{"interrupted":{}}`, names a second result
// `expect_reads` checks for the same input.
TEST(TurnState, Read) {
  const std::string all =
      "expected one of `running`, `waiting_permission`, `completed`, `failed`, `cancelled`, "
      "`interrupted`";
  expect_reads<TurnState>({
      {R"("running")", R"(ok:"running")"},
      {R"({"interrupted":null})", R"(ok:"interrupted")"},
      {R"({"interrupted":{}})", "err:interrupted: invalid type: map, expected unit", R"(ok:"interrupted")"},
      {R"("Running")", "err:unknown variant `Running`, " + all},
      {R"("waiting-permission")", "err:unknown variant `waiting-permission`, " + all},
      {R"(0)", "err:expected value", "err:invalid type: integer `0`, expected string or map"},
      {R"(["running"])", "err:expected value", "err:invalid type: sequence, expected string or map"},
  });
}

TEST(PermissionStatus, Read) {
  expect_reads<PermissionStatus>({
      {R"("pending")", R"(ok:"pending")"},
      {R"("allowed")", R"(ok:"allowed")"},
      {R"({"denied":null})", R"(ok:"denied")"},
      {R"("Denied")", "err:unknown variant `Denied`, expected one of `pending`, `allowed`, `denied`"},
      {R"(true)", "err:expected value", "err:invalid type: boolean `true`, expected string or map"},
  });
}

// A decision has just two variants. The map form must have exactly one key, so `{}` and a map with
// both keys are refused. Its value must be null: `[]` is refused outright.
TEST(PermissionDecision, Read) {
  expect_reads<PermissionDecision>({
      {R"("allow_once")", R"(ok:"allow_once")"},
      {R"({"allow_once":null})", R"(ok:"allow_once")"},
      {R"({"deny":{}})", "err:deny: invalid type: map, expected unit", R"(ok:"deny")"},
      {R"({"deny":[]})", "err:deny: invalid type: sequence, expected unit"},
      {R"("allow")", "err:unknown variant `allow`, expected `allow_once` or `deny`"},
      {R"({"allow":null})", "err:unknown variant `allow`, expected `allow_once` or `deny`"},
      {R"({})", "err:expected value", "err:invalid value: map, expected map with a single key"},
      {R"({"deny":null,"allow_once":null})", "err:expected value",
       "err:invalid value: map, expected map with a single key"},
      {R"(1)", "err:expected value", "err:invalid type: integer `1`, expected string or map"},
  });
}

TEST(PermissionRecord, WrittenForm) {
  // Quotes inside the title come out escaped as `\"` in the written text.
  PermissionRecord p{PermissionId("p1"), TurnId("u1"), ThreadId("t1"), "Run \"ls\"", PermissionStatus::pending};
  EXPECT_EQ(json::to_text(p), R"({"id":"p1","turn_id":"u1","thread_id":"t1","title":"Run \"ls\"","status":"pending"})");
  p.status = PermissionStatus::denied;
  EXPECT_EQ(json::to_text(p), R"({"id":"p1","turn_id":"u1","thread_id":"t1","title":"Run \"ls\"","status":"denied"})");
}

TEST(FolderRecord, WrittenForm) {
  FolderRecord f{FolderId("f1"), AgentId("a1"), "Work", std::nullopt, 2};
  EXPECT_EQ(json::to_text(f), R"({"id":"f1","agent_id":"a1","name":"Work","emoji":null,"position":2})");
  f.emoji = "\xF0\x9F\x93\x81";
  EXPECT_EQ(json::to_text(f),
            "{\"id\":\"f1\",\"agent_id\":\"a1\",\"name\":\"Work\",\"emoji\":\"\xF0\x9F\x93\x81\","
            "\"position\":2}");
}

TEST(AttachmentRecord, UrlAndWrittenForm) {
  // `url_for` builds the path from the thread id and then the attachment id.
  EXPECT_EQ(AttachmentRecord::url_for(ThreadId("t1"), AttachmentId("a1")), "/api/threads/t1/attachments/a1");
  AttachmentRecord a{AttachmentId("a1"),
                     ThreadId("t1"),
                     std::nullopt,
                     "notes.txt",
                     "text/plain",
                     12,
                     "/data/attachments/t1/a1",
                     AttachmentRecord::url_for(ThreadId("t1"), AttachmentId("a1")),
                     99};
  EXPECT_EQ(json::to_text(a), R"({"id":"a1","thread_id":"t1","message_id":null,"filename":"notes.txt",)"
                              R"("mime":"text/plain","size_bytes":12,"storage_path":"/data/attachments/t1/a1",)"
                              R"("url":"/api/threads/t1/attachments/a1","created_at_ms":99})");
  // Only the placement of a set `message_id` is checked: it comes right before `filename`.
  a.message_id = MessageId("m1");
  EXPECT_NE(json::to_text(a).find(R"("message_id":"m1","filename")"), std::string::npos);
}

TEST(Records, FlattenedFieldsMatchTheObject) {
  TurnRecord t{TurnId("u1"), ThreadId("t1"), AgentId("a1"), TurnState::failed, 1, 2};
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("turn_terminal");
  write_json_fields(w, t);
  w.end_object();
  // `substr(1)` drops the standalone form's opening brace. If the texts are equal, the flattened
  // fields match it in order and content, and joining them after `type` gives exactly one comma.
  EXPECT_EQ(w.text(), R"({"type":"turn_terminal",)" + json::to_text(t).substr(1));
}

}  // namespace
}  // namespace jov::core
