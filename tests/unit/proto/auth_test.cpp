/*
 * Tests reading PairRequest from JSON and writing the auth responses. Reads go through
 * expect_reads, which pairs each input text with either the expected value or a refused(...) error
 * message. Writes compare json::to_text against exact strings. Every response written here starts
 * with "v":5, followed by its own fields in a fixed order.
 */
#include "proto/auth.h"

#include <gtest/gtest.h>

#include "read_cases.h"

namespace jov::proto::auth {
namespace {

using testing::expect_reads;
using testing::refused;

TEST(PairRequestRead, CodeRequiredLabelOptional) {
  // Object and positional array forms are both accepted. Array position 0 is code and position 1
  // is the label, which may be left off, and object keys may come in any order. An empty array
  // reports the full length of 2, while a third element is refused as trailing characters.
  expect_reads<PairRequest>({
      {R"({"code":"X"})", PairRequest{"X", std::nullopt}},
      {R"({"code":"X","user_label":null})", PairRequest{"X", std::nullopt}},
      {R"({"user_label":"Laptop","code":"AB-12"})", PairRequest{"AB-12", "Laptop"}},
      {R"(["X"])", PairRequest{"X", std::nullopt}},
      {R"(["X","Laptop"])", PairRequest{"X", "Laptop"}},
      {R"({"user_label":"Laptop"})", refused("missing field `code`")},
      {R"({"code":123456})", refused("code: invalid type: integer `123456`, expected a string")},
      {R"([])", refused("invalid length 0, expected struct PairRequest with 2 elements")},
      {R"(["X","L",null])", refused("trailing characters")},
      {R"([1])", refused("[0]: invalid type: integer `1`, expected a string")},
      {R"(false)", refused("invalid type: boolean `false`, expected struct PairRequest")},
  });
}

TEST(PairResponseWrite, EveryKeyInOrder) {
  // v is never assigned here, yet the output starts with "v":5.
  PairResponse p;
  p.server_id = ids::ServerId("srv_1");
  p.user_id = ids::UserId("u1");
  p.user_label = "Laptop";
  p.session_id = "s1";
  p.bearer_token = "tok";
  p.session_expires_at_ms = 99;
  EXPECT_EQ(
      json::to_text(p),
      R"({"v":5,"server_id":"srv_1","user_id":"u1","user_label":"Laptop","session_id":"s1","bearer_token":"tok","session_expires_at_ms":99})");
}

TEST(StreamTicketResponseWrite, EndsWithTheEventsPath) {
  // The arguments fill ticket, expires_at_ms, ttl_secs, user_id and session_id in that order.
  // events_path is not passed in but still comes out as /api/events.
  auto t = StreamTicketResponse::create("tk", 1234, 30, ids::UserId("u1"), "s1");
  EXPECT_EQ(
      json::to_text(t),
      R"({"v":5,"ticket":"tk","expires_at_ms":1234,"ttl_secs":30,"user_id":"u1","session_id":"s1","events_path":"/api/events"})");
}

TEST(ApiErrorWrite, RetryTimeOnlyWhenSet) {
  // retry_after_secs is left out while unset. Once set it is written even as 0, so whether it is
  // set decides its presence, not its value.
  ApiError e = ApiError::create("bad_request", "missing field `title`");
  EXPECT_EQ(json::to_text(e), R"({"v":5,"error":"bad_request","message":"missing field `title`"})");
  std::string owned = "too many attempts";
  // The message may come from a local std::string as well as from a literal.
  e = ApiError::create("pairing_locked", owned);
  e.retry_after_secs = 30;
  EXPECT_EQ(json::to_text(e),
            R"({"v":5,"error":"pairing_locked","message":"too many attempts","retry_after_secs":30})");
  e.retry_after_secs = 0;
  EXPECT_EQ(json::to_text(e), R"({"v":5,"error":"pairing_locked","message":"too many attempts","retry_after_secs":0})");
}

TEST(SessionRouteAnswersWrite, EveryKeyInOrder) {
  WhoamiResponse who{
      .user_id = "u1", .user_label = "Laptop", .session_id = "s1", .session_expires_at_ms = 7, .via = "cookie"};
  EXPECT_EQ(
      json::to_text(who),
      R"({"v":5,"user_id":"u1","user_label":"Laptop","session_id":"s1","session_expires_at_ms":7,"via":"cookie"})");

  EXPECT_EQ(json::to_text(LogoutResponse{.revoked = false, .session_id = "s1"}),
            R"({"v":5,"revoked":false,"session_id":"s1"})");

  SessionsResponse list;
  // A default SessionsResponse writes count 0 and both lists as [] rather than omitting them.
  EXPECT_EQ(json::to_text(list), R"({"v":5,"count":0,"sessions":[],"users":[]})");
  // Each session's fields are, in order, id, user_id, user_label, created_at, expires_at and self.
  list.sessions = {{"s1", "u1", "Laptop", 10, 20, true}, {"s2", "u2", "Phone", 11, 21, false}};
  // count is a separate field that the test keeps in step with the sessions list.
  list.count = list.sessions.size();
  list.users = {{"u1", "Laptop"}};
  EXPECT_EQ(
      json::to_text(list),
      R"({"v":5,"count":2,"sessions":[{"id":"s1","user_id":"u1","user_label":"Laptop","created_at":10,"expires_at":20,"self":true},)"
      R"({"id":"s2","user_id":"u2","user_label":"Phone","created_at":11,"expires_at":21,"self":false}],"users":[{"id":"u1","label":"Laptop"}]})");

  RotatedCodeResponse rotated{.code = "AB-12", .server_id = ids::ServerId("srv_1")};
  // An unset expires_at_ms is written as null rather than left out, unlike retry_after_secs above.
  // attempts_reset comes out true without being set.
  EXPECT_EQ(json::to_text(rotated),
            R"({"v":5,"code":"AB-12","expires_at_ms":null,"attempts_reset":true,"server_id":"srv_1"})");
  rotated.expires_at_ms = 123;
  EXPECT_EQ(json::to_text(rotated),
            R"({"v":5,"code":"AB-12","expires_at_ms":123,"attempts_reset":true,"server_id":"srv_1"})");
}

}  // namespace
}  // namespace jov::proto::auth
