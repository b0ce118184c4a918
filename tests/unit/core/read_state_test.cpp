/*
 * Checks the read-state records. It covers SnoozeSetting's three variants (timed, until-activity,
 * clear), how they are validated against a server clock and turned into the stored snoozed_until
 * instant, and how their tagged JSON is read on the direct and buffered paths. It also checks that
 * ViewerThreadState writes every key, nulls included.
 */
#include "core/read_state.h"

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

// Builds a timed setting; timed(0) gives the instant validate rejects, because 0 marks
// until-activity in storage.
SnoozeSetting timed(std::uint64_t until_ms) { return SnoozeSetting{SnoozeSetting::Timed{until_ms}}; }

TEST(SnoozeSetting, Validate) {
  struct Case {
    SnoozeSetting setting;
    std::uint64_t now;
    std::string want;  // "" when valid
  };
  // A timed instant must be strictly later than now: at now 1000, both 1000 and 999 fail and 1001
  // passes. The u64 maximum checked against one less shows the comparison holds at the top of the
  // range, and until-activity and clear pass regardless of now.
  const Case cases[] = {
      {timed(0), 100, "timed snooze needs an epoch-ms instant; 0 is reserved for until-activity"},
      {timed(0), 0, "timed snooze needs an epoch-ms instant; 0 is reserved for until-activity"},
      {timed(1000), 1000, "timed snooze instant 1000 is not in the future (server now 1000)"},
      {timed(999), 1000, "timed snooze instant 999 is not in the future (server now 1000)"},
      {timed(1001), 1000, ""},
      {timed(18446744073709551615u), 18446744073709551614u, ""},
      {SnoozeSetting{SnoozeSetting::UntilActivity{}}, 1000, ""},
      {SnoozeSetting{SnoozeSetting::Clear{}}, 1000, ""},
  };
  for (const Case& c : cases) {
    auto r = c.setting.validate(c.now);
    // An ok result maps to the empty string, so valid cases compare against "". The setting's JSON
    // and now are printed on failure.
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << json::to_text(c.setting) << " at " << c.now;
  }
}

TEST(SnoozeSetting, StoredInstant) {
  // Until-activity is stored as 0, a timed instant as itself, and clear as no instant at all.
  EXPECT_EQ(SnoozeSetting{SnoozeSetting::UntilActivity{}}.snoozed_until(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(timed(42).snoozed_until(), std::optional<std::uint64_t>(42));
  EXPECT_EQ(SnoozeSetting{SnoozeSetting::Clear{}}.snoozed_until(), std::nullopt);
  // Instants the store cannot hold are kept as the latest it can.
  constexpr std::uint64_t kMax = 9'223'372'036'854'775'807ULL;
  EXPECT_EQ(timed(kMax).snoozed_until(), std::optional<std::uint64_t>(kMax));
  // kMax is the largest signed 64-bit value; kMax + 1 and the u64 maximum both come back as kMax.
  EXPECT_EQ(timed(kMax + 1).snoozed_until(), std::optional<std::uint64_t>(kMax));
  EXPECT_EQ(timed(~std::uint64_t{0}).snoozed_until(), std::optional<std::uint64_t>(kMax));
}

TEST(ReadSnoozeSetting, TaggedOnType) {
  // The case-sensitive "type" key picks the variant wherever it stands, and keys a variant does
  // not use, such as until_ms on until_activity, are dropped. Only the buffered path accepts an
  // integer tag, read as a variant index: 1 is timed and 3 is out of range. The array form puts
  // the tag first and the variant's fields after it.
  expect_reads<SnoozeSetting>({
      {R"({"type":"timed","until_ms":1700000000000})", R"(ok:{"type":"timed","until_ms":1700000000000})"},
      {R"({"until_ms":0,"type":"timed","note":"x"})", R"(ok:{"type":"timed","until_ms":0})"},
      {R"({"type":"until_activity","until_ms":5})", R"(ok:{"type":"until_activity"})"},
      {R"({"type":"clear"})", R"(ok:{"type":"clear"})"},
      {R"({"type":"timed"})", "err:missing field `until_ms`"},
      {R"({"type":"timed","until_ms":5,"until_ms":6})", "err:duplicate field `until_ms`"},
      {R"({"type":"timed","until_ms":-1})", "err:until_ms: invalid value: integer `-1`, expected u64"},
      {R"({"type":"timed","until_ms":1.5})", "err:until_ms: invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"timed","until_ms":"5"})", R"(err:until_ms: invalid type: string "5", expected u64)"},
      {R"({"type":"timed","until_ms":null})", "err:until_ms: invalid type: null, expected u64"},
      {R"({"type":"later"})", "err:unknown variant `later`, expected one of `until_activity`, `timed`, `clear`"},
      {R"({"type":"Timed","until_ms":5})",
       "err:unknown variant `Timed`, expected one of `until_activity`, `timed`, `clear`"},
      {R"({"until_ms":5})", "err:missing field `type`"},
      {R"({"type":"clear","type":"clear"})", "err:duplicate field `type`"},
      {R"({"type":true})", "err:invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":1,"until_ms":9})", "err:invalid type: integer `1`, expected variant identifier",
       R"(ok:{"type":"timed","until_ms":9})"},
      {R"({"type":3})", "err:invalid type: integer `3`, expected variant identifier",
       "err:invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"(["timed",9])", R"(ok:{"type":"timed","until_ms":9})"},
      {R"(["timed"])", "err:invalid length 0, expected struct variant SnoozeSetting::Timed with 1 element"},
      {R"(["clear",1])", "err:invalid length 1, expected 0 elements in sequence"},
      {R"([])", "err:missing field `type`"},
      {R"("clear")", R"(err:invalid type: string "clear", expected internally tagged enum SnoozeSetting)"},
  });
}

TEST(ViewerThreadState, WrittenWithEveryKey) {
  ViewerThreadState s{UserId("u1"), ThreadId("t1"), std::nullopt, false, std::nullopt};
  // Optional fields are written as null rather than left out, with the keys in a fixed order.
  EXPECT_EQ(
      json::to_text(s),
      R"({"user_id":"u1","thread_id":"t1","last_read_message_id":null,"marked_unread":false,"snoozed_until":null})");
  s.last_read_message_id = MessageId("m9");
  s.marked_unread = true;
  // An until-activity setting stores 0, which is written as the number 0, not null.
  s.snoozed_until = SnoozeSetting{SnoozeSetting::UntilActivity{}}.snoozed_until();
  EXPECT_EQ(json::to_text(s),
            R"({"user_id":"u1","thread_id":"t1","last_read_message_id":"m9","marked_unread":true,"snoozed_until":0})");
}

}  // namespace
}  // namespace jov::core
