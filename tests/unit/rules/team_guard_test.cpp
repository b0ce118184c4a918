/*
 * Checks the team posting guard: a `TeamPostBudget` keeps the recent posts (sender, text as a
 * `PostText`, time in ms) plus a closed flag with its closing time, and `decide_team_post` judges
 * a `TeamPostAttempt` against it. Each decision first drops posts that are 300 000 ms old or older
 * and reopens a closure that is 300 000 ms old or older, then may refuse for closure, duplicate
 * text, a ring of three senders, the rate limit or too many bot posts since a person wrote. An
 * accepted attempt is appended to the budget. A loop refusal closes the team at the attempt's
 * time. Other refusals leave the records as pruned. `record` appends without judging, as the
 * coordinator does for each completed reply.
 */
#include "core/rules/team_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace jov::core::team_guard {
namespace {

// All times are offsets from this fixed instant, so ages are exact and no clock is read.
constexpr std::uint64_t kNow = 10'000'000;

// The texts the tests have turned into `PostText`s, so that a record can be
// shown with its text.
std::vector<std::string>& guard_texts() {
  // The registry lives in a static and so keeps growing across tests; lookups only need every text
  // ever converted to be present.
  static std::vector<std::string> texts;
  return texts;
}

// Registers the text before converting, so `guard_text_shown` can later map a record back to
// readable text.
PostText guard_text(const std::string& text) {
  if (std::ranges::find(guard_texts(), text) == guard_texts().end()) guard_texts().push_back(text);
  return PostText::of(text);
}

// Finds the registered text whose `PostText::of` equals the record's value, or "?" when none does.
std::string guard_text_shown(const PostText& digest) {
  for (const std::string& text : guard_texts()) {
    if (PostText::of(text) == digest) return text;
  }
  return "?";
}

struct Post {
  std::string sender;
  std::string text;
  std::uint64_t age_ms;  // how long before kNow it was counted; see `future`
  bool future = false;   // counted age_ms after kNow instead
};

std::vector<TeamPostRecord> posts(const std::vector<Post>& list) {
  std::vector<TeamPostRecord> out;
  for (const Post& p : list) {
    // Ages become absolute times: kNow minus age, or kNow plus age for future records.
    out.push_back(TeamPostRecord{AgentId(p.sender), guard_text(p.text), p.future ? kNow + p.age_ms : kNow - p.age_ms});
  }
  return out;
}

// "a:text@age" per record, for readable comparisons.
std::string guard_describe(const std::vector<TeamPostRecord>& records) {
  std::string out;
  for (const TeamPostRecord& r : records) {
    if (!out.empty()) out += ' ';
    out += r.sender.str() + ":" + guard_text_shown(r.text) + "@";
    // Future records show as "+offset", so they are told apart from past ones in the expected
    // strings.
    out += r.at_ms > kNow ? "+" + std::to_string(r.at_ms - kNow) : std::to_string(kNow - r.at_ms);
  }
  return out;
}

// Names each refusal, or "accepted" when there is none, so cases compare one word.
std::string guard_describe(std::optional<TeamPostRefusal> r) {
  if (!r) return "accepted";
  switch (*r) {
    case TeamPostRefusal::duplicate:
      return "duplicate";
    case TeamPostRefusal::loop:
      return "loop";
    case TeamPostRefusal::closed:
      return "closed";
    case TeamPostRefusal::rate_limited:
      return "rate_limited";
    case TeamPostRefusal::unanswered:
      return "unanswered";
  }
  return "?";
}

TEST(TeamPostBudget, RecordDropsExpiredThenAppends) {
  TeamPostBudget b;
  // "old" is exactly 300 000 ms old and is dropped, "kept" is one ms younger and stays, and a
  // future record is never dropped.
  b.records = posts({{"a", "old", 300'000}, {"b", "kept", 299'999}, {"c", "future", 5, true}});
  b.record(AgentId("a"), guard_text("new"), kNow);
  // Survivors keep their order and the new post goes last; recording never closes the team.
  EXPECT_EQ(guard_describe(b.records), "b:kept@299999 c:future@+5 a:new@0");
  EXPECT_FALSE(b.closed);

  // Recording never refuses: the same text again is simply counted.
  b.record(AgentId("a"), guard_text("new"), kNow);
  EXPECT_EQ(b.records.size(), 4u);
}

TEST(TeamPostGuard, RecentSendersAreTheLastTwoMinutesInOrder) {
  // Posts 120 000 ms old fall outside the two-minute window and 119 999 ms inside it, while future
  // posts count; order follows the records, duplicates included.
  const auto records = posts({{"a", "1", 120'000}, {"b", "2", 119'999}, {"c", "3", 0}, {"b", "4", 10, true}});
  const std::vector<AgentId> want = {AgentId("b"), AgentId("c"), AgentId("b")};
  EXPECT_EQ(recent_senders(records, kNow), want);
}

TEST(TeamPostGuard, Decisions) {
  struct Case {
    std::string name;
    std::vector<Post> records;
    // A signed offset from kNow, so a negative value means the team closed that long ago.
    std::optional<std::int64_t> closed_at;  // closed at kNow plus this
    std::string sender;
    std::string text;
    // Unset means no person has written, so every post in the budget counts as unanswered.
    std::optional<std::uint64_t> since_age;  // a person wrote this long before kNow
    std::string want;                        // outcome
    std::string want_records;                // the returned budget's records
    bool want_closed = false;
    std::optional<std::uint64_t> want_closed_age = std::nullopt;  // unset: as before
  };
  const std::vector<Case> cases = {
      {"empty budget", {}, std::nullopt, "a", "hi", std::nullopt, "accepted", "a:hi@0"},
      {"closed 299 999 ms ago", {{"b", "x", 10}}, -299'999, "a", "hi", std::nullopt, "closed", "b:x@10", true},
      {"closure lapsed", {}, -300'000, "a", "hi", std::nullopt, "accepted", "a:hi@0", false},
      {"closure lapsed, expired posts dropped",
       {{"a", "1", 300'000}, {"b", "2", 300'001}},
       -300'000,
       "a",
       "hi",
       0,
       "accepted",
       "a:hi@0"},
      {"closed in the future", {}, 60'000, "a", "hi", std::nullopt, "closed", "", true},
      {"duplicate", {{"a", "hi", 59'999}}, std::nullopt, "a", "hi", 0, "duplicate", "a:hi@59999"},
      {"duplicate after a minute is none",
       {{"a", "hi", 60'000}},
       std::nullopt,
       "a",
       "hi",
       0,
       "accepted",
       "a:hi@60000 a:hi@0"},
      {"duplicate compares bytes", {{"a", "hi", 1}}, std::nullopt, "a", "Hi", 0, "accepted", "a:hi@1 a:Hi@0"},
      {"other sender, same text", {{"b", "hi", 1}}, std::nullopt, "a", "hi", 0, "accepted", "b:hi@1 a:hi@0"},
      {"future record is a duplicate",
       {{"a", "hi", 5'000, true}},
       std::nullopt,
       "a",
       "hi",
       0,
       "duplicate",
       "a:hi@+5000"},
      {"ring closes the team",
       {{"a", "1", 3'000}, {"b", "2", 2'000}, {"c", "3", 1'000}},
       std::nullopt,
       "a",
       "4",
       0,
       "loop",
       "a:1@3000 b:2@2000 c:3@1000",
       true,
       0},
      {"ring uses the last three",
       {{"c", "0", 4'000}, {"a", "1", 3'000}, {"b", "2", 2'000}, {"c", "3", 1'000}},
       std::nullopt,
       "a",
       "4",
       0,
       "loop",
       "c:0@4000 a:1@3000 b:2@2000 c:3@1000",
       true,
       0},
      {"A B A then A is no loop",
       {{"a", "1", 3'000}, {"b", "2", 2'000}, {"a", "3", 1'000}},
       std::nullopt,
       "a",
       "4",
       0,
       "accepted",
       "a:1@3000 b:2@2000 a:3@1000 a:4@0"},
      {"A A B then A is no loop",
       {{"a", "1", 3'000}, {"a", "2", 2'000}, {"b", "3", 1'000}},
       std::nullopt,
       "a",
       "4",
       0,
       "accepted",
       "a:1@3000 a:2@2000 b:3@1000 a:4@0"},
      {"B A C then A is no loop",
       {{"b", "1", 3'000}, {"a", "2", 2'000}, {"c", "3", 1'000}},
       std::nullopt,
       "a",
       "4",
       0,
       "accepted",
       "b:1@3000 a:2@2000 c:3@1000 a:4@0"},
      {"two recent senders are no loop",
       {{"a", "1", 2'000}, {"b", "2", 1'000}},
       std::nullopt,
       "a",
       "3",
       0,
       "accepted",
       "a:1@2000 b:2@1000 a:3@0"},
      {"a two-minute-old post takes no part",
       {{"a", "1", 120'000}, {"b", "2", 2'000}, {"c", "3", 1'000}},
       std::nullopt,
       "a",
       "4",
       0,
       "accepted",
       "a:1@120000 b:2@2000 c:3@1000 a:4@0"},
      {"a lapsed closure reopens before the loop test",
       {{"a", "1", 3'000}, {"b", "2", 2'000}, {"c", "3", 1'000}},
       -400'000,
       "a",
       "4",
       0,
       "loop",
       "a:1@3000 b:2@2000 c:3@1000",
       true,
       0},
      {"ten posts a minute",
       {{"a", "1", 59'999},
        {"a", "2", 9},
        {"a", "3", 8},
        {"a", "4", 7},
        {"a", "5", 6},
        {"a", "6", 5},
        {"a", "7", 4},
        {"a", "8", 3},
        {"a", "9", 2},
        {"a", "10", 1}},
       std::nullopt,
       "a",
       "11",
       0,
       "rate_limited",
       "a:1@59999 a:2@9 a:3@8 a:4@7 a:5@6 a:6@5 a:7@4 a:8@3 a:9@2 a:10@1"},
      {"the oldest of ten is a minute old",
       {{"a", "1", 60'000},
        {"a", "2", 9},
        {"a", "3", 8},
        {"a", "4", 7},
        {"a", "5", 6},
        {"a", "6", 5},
        {"a", "7", 4},
        {"a", "8", 3},
        {"a", "9", 2},
        {"a", "10", 1}},
       std::nullopt,
       "a",
       "11",
       0,
       "accepted",
       "a:1@60000 a:2@9 a:3@8 a:4@7 a:5@6 a:6@5 a:7@4 a:8@3 a:9@2 a:10@1 a:11@0"},
      {"two unanswered posts",
       {{"a", "1", 2'000}, {"b", "2", 1'000}},
       std::nullopt,
       "c",
       "3",
       std::nullopt,
       "unanswered",
       "a:1@2000 b:2@1000"},
      {"a person answered in between",
       {{"a", "1", 2'000}, {"b", "2", 1'000}},
       std::nullopt,
       "c",
       "3",
       1'500,
       "accepted",
       "a:1@2000 b:2@1000 c:3@0"},
      {"a post at the person's instant counts",
       {{"a", "1", 2'000}, {"b", "2", 1'000}},
       std::nullopt,
       "c",
       "3",
       2'000,
       "unanswered",
       "a:1@2000 b:2@1000"},
      {"one unanswered post",
       {{"a", "1", 299'999}},
       std::nullopt,
       "b",
       "2",
       std::nullopt,
       "accepted",
       "a:1@299999 b:2@0"},
      {"expired posts leave every budget",
       {{"a", "1", 300'000}, {"a", "hi", 10}},
       std::nullopt,
       "a",
       "hi",
       0,
       "duplicate",
       "a:hi@10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeamPostBudget budget;
    budget.records = posts(c.records);
    if (c.closed_at) {
      budget.closed = true;
      // Goes through a signed type so a negative offset yields a time before kNow.
      budget.closed_at_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) + *c.closed_at);
    }
    // Fields in order: sender, display label, text, attempt time, and the instant a person last
    // wrote if any.
    const TeamPostAttempt attempt{AgentId(c.sender), "Label", guard_text(c.text), kNow,
                                  c.since_age ? std::optional(kNow - *c.since_age) : std::nullopt};
    // Saved so cases without an expected closing age can check that the closing time was left
    // alone.
    const std::uint64_t closed_at_before = budget.closed_at_ms;
    const TeamPostDecision d = decide_team_post(budget, attempt);
    EXPECT_EQ(guard_describe(d.refused ? std::optional(d.refused->refusal) : std::nullopt), c.want);
    EXPECT_EQ(d.accepted(), c.want == "accepted");
    // The budget is passed by reference and changed by the decision, so its records are checked
    // after the call.
    EXPECT_EQ(guard_describe(budget.records), c.want_records);
    EXPECT_EQ(budget.closed, c.want_closed);
    const std::uint64_t want_closed_at = c.want_closed_age ? kNow - *c.want_closed_age : closed_at_before;
    EXPECT_EQ(budget.closed_at_ms, want_closed_at);
  }
}

TEST(TeamPostGuard, RefusalTexts) {
  const auto attempt = [](std::string sender, std::string text, std::optional<std::uint64_t> since) {
    // The label "Ren Ōta" shows up in the loop message, as the expected text shows.
    return TeamPostAttempt{AgentId(sender), "Ren Ōta", guard_text(text), kNow, since};
  };
  TeamPostBudget closed;
  closed.closed = true;
  closed.closed_at_ms = kNow;
  EXPECT_EQ(decide_team_post(closed, attempt("a", "x", std::nullopt)).refused->message,
            "Posting into this team is closed: its bots were answering each other in a loop. Stop and do not retry "
            "post_to_team for this team. Do not post elsewhere instead; say what you wanted to say in your own "
            "reply, where the user will read it.");

  TeamPostBudget budget;
  budget.records = posts({{"a", "x", 1}});
  // The person instant is kNow, after the earlier post, so only the duplicate can refuse.
  EXPECT_EQ(decide_team_post(budget, attempt("a", "x", kNow)).refused->message,
            "You already posted that exact message in this team a moment ago, and it is still there. Stop and do "
            "not post it again; treat it as delivered and move on.");

  budget.records = posts({{"a", "1", 3}, {"b", "2", 2}, {"c", "3", 1}});
  // a, b, c then a completes the ring, so the loop text with the label comes back and the budget
  // closes.
  EXPECT_EQ(decide_team_post(budget, attempt("a", "x", kNow)).refused->message,
            "Posting into this team is now closed: Ren Ōta is completing a ring/loop the team's bots have been "
            "passing between themselves. Stop, do not retry, and do not post to another team instead — tell the "
            "user what is going round and let them decide.");

  // The rate text names the limit, not the count (the loop closed `budget`).
  budget = TeamPostBudget{};
  // Twelve posts by "a" at kNow minus 1, so the count exceeds ten while the text still says 10.
  for (int k = 0; k < 12; ++k) budget.records.push_back(TeamPostRecord{AgentId("a"), guard_text(std::to_string(k)), kNow - 1});
  EXPECT_EQ(decide_team_post(budget, attempt("a", "x", kNow)).refused->message,
            "You have posted 10 times in this team in the last minute, which is the limit. Do not retry this call — "
            "finish your turn and say anything further to the user directly.");

  // The unanswered text names the count.
  budget = TeamPostBudget{};
  // The senders a, b, a repeat, so no ring forms; with no person, all three records are unanswered
  // and the message gives 3.
  budget.records = posts({{"a", "1", 3}, {"b", "2", 2}, {"a", "3", 1}});
  EXPECT_EQ(decide_team_post(budget, attempt("b", "x", std::nullopt)).refused->message,
            "This team has already taken 3 bot posts that nobody has answered, which is as far as bots go without a "
            "person. Stop posting and ask the user what they want said in the team. Anything they write in the team "
            "re-opens it, and it also re-opens by itself after a few minutes. Do not retry this call.");
}

TEST(TeamPostGuard, PingPongStopsAtTheUnansweredLimitAndAPersonResetsIt) {
  // As the coordinator drives it: each completed reply is recorded for its
  // author, then the hand-off to a member who already spoke is decided.
  TeamPostBudget b;
  std::uint64_t now = kNow;
  const PostText first = guard_text("@b your turn");
  const PostText second = guard_text("@a back to you");
  b.record(AgentId("a"), first, now);
  // The hand-off is decided for b with one record in the budget and is accepted, which appends b's
  // post too.
  TeamPostDecision d = decide_team_post(b, {AgentId("b"), "B", first, now, std::nullopt});
  ASSERT_TRUE(d.accepted());

  now += 1'000;
  b.record(AgentId("b"), second, now);
  // Records are now a, b, b with no person, so three unanswered posts refuse a; no ring forms
  // because b repeats.
  d = decide_team_post(b, {AgentId("a"), "A", second, now, std::nullopt});
  ASSERT_FALSE(d.accepted());
  EXPECT_EQ(d.refused->refusal, TeamPostRefusal::unanswered);

  // A person wrote after the first exchange: only b's last reply counts.
  d = decide_team_post(b, {AgentId("a"), "A", second, now, now - 1});
  EXPECT_TRUE(d.accepted());
  EXPECT_EQ(b.records.size(), 4u);
}

}  // namespace
}  // namespace jov::core::team_guard
