#include "proto/auth.h"

#include <gtest/gtest.h>

#include "read_cases.h"

namespace jov::proto::auth {
namespace {

using testing::expect_reads;
using testing::refused;

TEST(PairRequestRead, CodeRequiredLabelOptional) {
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
  auto t = StreamTicketResponse::create("tk", 1234, 30, ids::UserId("u1"), "s1");
  EXPECT_EQ(
      json::to_text(t),
      R"({"v":5,"ticket":"tk","expires_at_ms":1234,"ttl_secs":30,"user_id":"u1","session_id":"s1","events_path":"/api/events"})");
}

TEST(ApiErrorWrite, RetryTimeOnlyWhenSet) {
  ApiError e = ApiError::create("bad_request", "missing field `title`");
  EXPECT_EQ(json::to_text(e), R"({"v":5,"error":"bad_request","message":"missing field `title`"})");
  std::string owned = "too many attempts";
  e = ApiError::create("pairing_locked", owned);
  e.retry_after_secs = 30;
  EXPECT_EQ(json::to_text(e),
            R"({"v":5,"error":"pairing_locked","message":"too many attempts","retry_after_secs":30})");
  e.retry_after_secs = 0;
  EXPECT_EQ(json::to_text(e), R"({"v":5,"error":"pairing_locked","message":"too many attempts","retry_after_secs":0})");
}

}  // namespace
}  // namespace jov::proto::auth
