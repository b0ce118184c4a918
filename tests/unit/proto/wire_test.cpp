/*
 * Checks the wire layer: reading command envelopes and writing snapshot, health and storage
 * responses. An envelope reads into a version, a user id and a command variant, and any u32
 * version is accepted on read; supported() decides afterwards whether the route accepts it.
 * Responses write "v" first and then their keys in a fixed order. write_json_streamed writes a
 * response's own keys around a workspace that a caller-supplied writer produces, and stops where
 * that writer reports failure.
 */
#include "proto/wire.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/snapshot_stream.h"
#include "proto/snapshot_response.h"

namespace jov::proto::wire {
namespace {

// "ok:v=<v> user=<user id> command=<variant index>" or the refusal.
std::string read_envelope(std::string_view text) {
  // Flattens the result into one string so that each table case checks its whole outcome with one
  // comparison; the command is reported by its variant index.
  auto e = json::from_text<CommandEnvelope>(text);
  if (!e) return "err:" + e.error().to_string();
  return "ok:v=" + std::to_string(e->v) + " user=" + e->user_id.str() +
         " command=" + std::to_string(e->command.index());
}

TEST(CommandEnvelopeRead, FormsAndRefusals) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Indexes follow the order in the unknown-variant refusal, from create_agent at 0 to refresh at
  // 6, so stop_turn is 4. An unknown "extra" key is skipped even when it holds its own "v". In the
  // array form the command is itself an array that starts with its tag.
  const Case cases[] = {
      {R"({"v":5,"user_id":"local","command":{"type":"refresh"}})", "ok:v=5 user=local command=6"},
      {R"({"command":{"type":"stop_turn","thread_id":"t"},"user_id":"","v":5})", "ok:v=5 user= command=4"},
      {R"({"v":5,"user_id":"u","command":{"type":"refresh"},"extra":{"v":4}})", "ok:v=5 user=u command=6"},
      // Another version is read; the route refuses it.
      {R"({"v":4,"user_id":"u","command":{"type":"refresh"}})", "ok:v=4 user=u command=6"},
      {R"([5,"u",["refresh"]])", "ok:v=5 user=u command=6"},
      {R"({"v":5,"command":{"type":"refresh"}})", "err:missing field `user_id`"},
      {R"({"user_id":"u"})", "err:missing field `v`"},
      {R"({"v":5,"user_id":"u"})", "err:missing field `command`"},
      {R"({"v":5,"v":5,"user_id":"u","command":{"type":"refresh"}})", "err:duplicate field `v`"},
      {R"({"v":"5","user_id":"u","command":{"type":"refresh"}})", "err:v: invalid type: string \"5\", expected u32"},
      {R"({"v":-1,"user_id":"u","command":{"type":"refresh"}})", "err:v: invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296,"user_id":"u","command":{"type":"refresh"}})",
       "err:v: invalid value: integer `4294967296`, expected u32"},
      {R"({"v":5,"user_id":null,"command":{"type":"refresh"}})", "err:user_id: invalid type: null, expected a string"},
      {R"({"v":5,"user_id":"u","command":{"type":"create_agent","record":{"id":"a","name":5}}})",
       "err:command.record.name: invalid type: integer `5`, expected a string"},
      {R"({"v":5,"user_id":"u","command":{"type":"reboot"}})",
       "err:command: unknown variant `reboot`, expected one of `create_agent`, `create_direct_thread`, `create_team`, "
       "`send_user_message`, `stop_turn`, `respond_permission`, `refresh`"},
      {R"({"v":5,"user_id":"u","command":null})",
       "err:command: invalid type: null, expected internally tagged enum CoreCommand"},
      {R"([5,"u"])", "err:invalid length 2, expected struct CommandEnvelope with 3 elements"},
      {R"([])", "err:invalid length 0, expected struct CommandEnvelope with 3 elements"},
      {R"([5,"u",["refresh"],1])", "err:trailing characters"},
      {R"("refresh")", "err:invalid type: string \"refresh\", expected struct CommandEnvelope"},
  };
  // Streaming c.text makes a failing case identifiable among the table rows.
  for (const Case& c : cases) EXPECT_EQ(read_envelope(c.text), c.outcome) << c.text;
}

TEST(CommandEnvelopeRead, OnlyTheWireVersionIsSupported) {
  // 0, 4 and 6 all read successfully, yet supported() is false for each of them, and below it is
  // true for 5.
  for (std::uint32_t v : {0u, 4u, 6u}) {
    auto e = json::from_text<CommandEnvelope>(R"({"v":)" + std::to_string(v) +
                                              R"(,"user_id":"u","command":{"type":"refresh"}})");
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_FALSE(e->supported()) << v;
  }
  auto e = json::from_text<CommandEnvelope>(R"({"v":5,"user_id":"u","command":{"type":"refresh"}})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->supported());
  // The refusal text names both the version received and the server's own version.
  EXPECT_EQ(unsupported_version(4), "command payload version 4 is not supported (server speaks v5)");
}

// The text a default workspace writes: every list key, empty, in this fixed order.
constexpr std::string_view kEmptySnapshot =
    R"({"agents":[],"threads":[],"folders":[],"messages":[],"turns":[],"thoughts":[],"pending_permissions":[],"providers":[]})";

TEST(SnapshotResponseWrite, KeyOrderAndViewerState) {
  SnapshotResponse r;
  r.seq = 42;
  r.server_id = ids::ServerId("srv_1");
  // Even in a default response, "viewer_state" comes after "snapshot" as an empty array.
  EXPECT_EQ(json::to_text(r), R"({"v":5,"seq":42,"server_id":"srv_1","snapshot":)" + std::string(kEmptySnapshot) +
                                  R"(,"viewer_state":[]})");

  core::ViewerThreadState seen{core::UserId("u1"), core::ThreadId("t1"), core::MessageId("m1"), false, std::nullopt};
  core::ViewerThreadState other{core::UserId("u1"), core::ThreadId("t2"), std::nullopt, true, 0};
  r.viewer_state = {other};
  SnapshotResponse replaced = r.with_viewer_state({seen});
  EXPECT_EQ(r.viewer_state, std::vector<core::ViewerThreadState>{other});  // a copy leaves the source alone
  EXPECT_EQ(
      json::to_text(replaced),
      R"({"v":5,"seq":42,"server_id":"srv_1","snapshot":)" + std::string(kEmptySnapshot) +
          R"(,"viewer_state":[{"user_id":"u1","thread_id":"t1","last_read_message_id":"m1","marked_unread":false,"snoozed_until":null}]})");
  // The rvalue overload keeps the other fields (seq 42) and replaces the states, here with an
  // empty list.
  SnapshotResponse moved = std::move(replaced).with_viewer_state({});
  EXPECT_EQ(moved.seq, 42u);
  EXPECT_TRUE(moved.viewer_state.empty());
}

// The response with its workspace written by a streaming writer is the
// response written whole, and a failing writer stops it there.
TEST(SnapshotResponseWrite, AStreamedWorkspaceGivesTheWholeResponsesBytes) {
  SnapshotResponse whole;
  whole.seq = 7;
  whole.server_id = ids::ServerId("srv_1");
  core::ThreadRecord thread;
  thread.id = core::ThreadId("t1");
  thread.title = "T";
  thread.created_at_ms = 3;
  whole.snapshot.threads = {thread};
  core::ThoughtDigest digest{core::TurnId("u1"), 2};
  whole.snapshot.thoughts = {digest};
  whole.viewer_state = {
      core::ViewerThreadState{core::UserId("u1"), core::ThreadId("t1"), std::nullopt, true, std::nullopt}};

  // head is whole without its workspace; write_json_streamed writes head's keys, and the lambda
  // writes the workspace in their place.
  SnapshotResponse head = whole;
  head.snapshot = {};
  json::Writer w;
  // The lambda writes the thread and the digest through a SnapshotStream, and finish closes the
  // workspace object. Returning true lets viewer_state and the closing brace follow, which gives
  // the same bytes as writing whole at once.
  EXPECT_TRUE(write_json_streamed(w, head, [&](json::Writer& inner) {
    core::SnapshotStream stream(inner);
    stream.write(thread);
    stream.write(digest);
    stream.finish();
    return true;
  }));
  EXPECT_EQ(w.text(), json::to_text(whole));

  json::Writer failed;
  // Returning false makes write_json_streamed return false, and the text ends right after the "{"
  // the inner writer opened; nothing after the workspace is written.
  EXPECT_FALSE(write_json_streamed(failed, head, [](json::Writer& inner) {
    inner.begin_object();
    return false;
  }));
  EXPECT_EQ(failed.text(), R"({"v":5,"seq":7,"server_id":"srv_1","snapshot":{)");
}

TEST(HealthResponseWrite, BuildLeftOutWhenUnset) {
  HealthResponse h;
  h.server_id = ids::ServerId("srv_1");
  h.display_name = "vize";
  h.auth_required = true;
  // With build unset, no "build" key appears at all.
  EXPECT_EQ(json::to_text(h), R"({"v":5,"server_id":"srv_1","display_name":"vize","auth_required":true})");

  // BuildInfo is written as version, rev and channel in that order; each unset optional part is
  // left out.
  h.build = BuildInfo{"0.0.6", std::nullopt, "prod"};
  EXPECT_EQ(
      json::to_text(h),
      R"({"v":5,"server_id":"srv_1","display_name":"vize","auth_required":true,"build":{"version":"0.0.6","channel":"prod"}})");
  h.build = BuildInfo{"0.0.6", "117ccdf", "prod"};
  EXPECT_EQ(json::to_text(*h.build), R"({"version":"0.0.6","rev":"117ccdf","channel":"prod"})");
  h.build = BuildInfo{"0.0.6", std::nullopt, std::nullopt};
  EXPECT_EQ(json::to_text(*h.build), R"({"version":"0.0.6"})");
}

TEST(StorageResponseWrite, CreateStampsVersionAndTime) {
  // before and after bracket create(), so its stamp must fall between them. The stamp is then
  // fixed so the text comparison is repeatable.
  const std::uint64_t before = base::now_ms();
  StorageResponse s = StorageResponse::create(
      {AgentStorage{core::AgentId("a2"), 10, true}, AgentStorage{core::AgentId("a1"), 0, false}},
      {TeamStorage{core::ThreadId("t1"), 18446744073709551615u, true}});
  const std::uint64_t after = base::now_ms();
  EXPECT_GE(s.measured_at_ms, before);
  EXPECT_LE(s.measured_at_ms, after);
  s.measured_at_ms = 1700000000000;
  EXPECT_EQ(json::to_text(s),
            R"({"v":5,"measured_at_ms":1700000000000,)"
            R"("agents":[{"agent_id":"a2","bytes":10,"complete":true},{"agent_id":"a1","bytes":0,"complete":false}],)"
            R"("teams":[{"thread_id":"t1","bytes":18446744073709551615,"complete":true}]})");
}

}  // namespace
}  // namespace jov::proto::wire
