/*
 * Keeps the per-team post budget and judges each bot hand-off against it. Posts are reduced to a
 * keyed digest plus a length by `PostText::of`, and budgets hold only those. `decide_team_post`
 * first drops expired records. It then runs the tests in a fixed order, closed, duplicate, loop,
 * rate and unanswered, and the first one that fires returns a refusal whose text is addressed to
 * the agent. Only an accepted attempt is appended to the records. A loop refusal changes the
 * budget too, by closing it at the attempt's time.
 */
#include "core/rules/team_guard.h"

#include <fmt/format.h>
#include <sodium.h>

#include <string_view>
#include <utility>

#include "base/secrets.h"

namespace jov::core::team_guard {

namespace {

// Saturating difference: a record stamped 5000 seen at now 3000 has age 0, so it is neither
// expired nor outside any window.
std::uint64_t age(std::uint64_t now_ms, std::uint64_t at_ms) { return now_ms > at_ms ? now_ms - at_ms : 0; }

void drop_expired(std::vector<TeamPostRecord>& records, std::uint64_t now_ms) {
  // The bound is inclusive: a record stamped 0 is dropped at now 300000, when its age is exactly
  // `kRecordWindowMs`.
  std::erase_if(records, [&](const TeamPostRecord& r) { return age(now_ms, r.at_ms) >= kRecordWindowMs; });
}

// The digest's key, drawn once (thread-safe static initialisation; drawing
// it also initialises libsodium).
const std::string& digest_key() {
  static const std::string key = base::random_bytes(crypto_shorthash_siphashx24_KEYBYTES);
  return key;
}

std::string closed_message() {
  return "Posting into this team is closed: its bots were answering each other in a loop. Stop and do not retry "
         "post_to_team for this team. Do not post elsewhere instead; say what you wanted to say in your own reply, "
         "where the user will read it.";
}

std::string duplicate_message() {
  return "You already posted that exact message in this team a moment ago, and it is still there. Stop and do not "
         "post it again; treat it as delivered and move on.";
}

std::string loop_message(std::string_view sender_label) {
  return fmt::format(
      "Posting into this team is now closed: {} is completing a ring/loop the team's bots have been passing between "
      "themselves. Stop, do not retry, and do not post to another team instead — tell the user what is going round "
      "and let them decide.",
      sender_label);
}

std::string rate_message(std::size_t limit) {
  return fmt::format(
      "You have posted {} times in this team in the last minute, which is the limit. Do not retry this call — "
      "finish your turn and say anything further to the user directly.",
      limit);
}

std::string unanswered_message(std::size_t count) {
  return fmt::format(
      "This team has already taken {} bot posts that nobody has answered, which is as far as bots go without a "
      "person. Stop posting and ask the user what they want said in the team. Anything they write in the team "
      "re-opens it, and it also re-opens by itself after a few minutes. Do not retry this call.",
      count);
}

TeamPostDecision refuse(TeamPostRefusal refusal, std::string message) {
  return TeamPostDecision{TeamPostDecision::Refused{refusal, std::move(message)}};
}

}  // namespace

PostText PostText::of(std::string_view text) {
  // Ties the 16-byte `digest` field to the size of libsodium's SipHash output, so a change on
  // either side fails to compile.
  static_assert(crypto_shorthash_siphashx24_BYTES == sizeof(PostText::digest));
  PostText out;
  out.length = text.size();
  crypto_shorthash_siphashx24(out.digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                              reinterpret_cast<const unsigned char*>(digest_key().data()));
  return out;
}

void TeamPostBudget::record(const AgentId& sender, const PostText& text, std::uint64_t now_ms) {
  drop_expired(records, now_ms);
  // Appended unchecked; none of the limits apply here.
  records.push_back(TeamPostRecord{sender, text, now_ms});
}

std::vector<AgentId> recent_senders(const std::vector<TeamPostRecord>& records, std::uint64_t now_ms) {
  std::vector<AgentId> senders;
  for (const TeamPostRecord& r : records) {
    // Records are oldest first, so the result is in posting order, which the loop test depends on.
    if (age(now_ms, r.at_ms) < kLoopWindowMs) senders.push_back(r.sender);
  }
  return senders;
}

TeamPostDecision decide_team_post(TeamPostBudget& budget, const TeamPostAttempt& attempt) {
  const std::uint64_t now = attempt.now_ms;
  drop_expired(budget.records, now);

  // The closure lasts while its age is under `kClosureMs`: closed at 1000, it refuses up to now
  // 300999 and lapses at 301000.
  if (budget.closed && age(now, budget.closed_at_ms) < kClosureMs) {
    return refuse(TeamPostRefusal::closed, closed_message());
  }
  // From here on the team counts as open; a lapsed closure is cleared.
  budget.closed = false;

  for (const TeamPostRecord& r : budget.records) {
    if (r.sender == attempt.sender && r.text == attempt.text && age(now, r.at_ms) < kDuplicateWindowMs) {
      return refuse(TeamPostRefusal::duplicate, duplicate_message());
    }
  }

  const std::vector<AgentId> recent = recent_senders(budget.records, now);
  if (recent.size() >= 3) {
    const AgentId& a = recent[recent.size() - 3];
    const AgentId& b = recent[recent.size() - 2];
    const AgentId& c = recent[recent.size() - 1];
    // The last three recent senders must be pairwise distinct, and this sender must be the oldest
    // of them. Recent [X, A, B, C] with A posting closes the team, while [A, B, A] with A posting
    // does not.
    if (attempt.sender == a && a != b && b != c && a != c) {
      budget.closed = true;
      budget.closed_at_ms = now;
      return refuse(TeamPostRefusal::loop, loop_message(attempt.sender_label));
    }
  }

  std::size_t by_sender = 0;
  for (const TeamPostRecord& r : budget.records) {
    if (r.sender == attempt.sender && age(now, r.at_ms) < kRateWindowMs) ++by_sender;
  }
  // Counts only this sender's posts in the last minute: with 10 such records, an 11th attempt is
  // refused.
  if (by_sender >= kRateLimit) return refuse(TeamPostRefusal::rate_limited, rate_message(kRateLimit));

  std::size_t unanswered = 0;
  for (const TeamPostRecord& r : budget.records) {
    // Counts every sender's posts made at or after the person's last message, or all kept records
    // when no person has written. With two such records, the next attempt is refused.
    if (age(now, r.at_ms) < kRecordWindowMs && (!attempt.since_ms || r.at_ms >= *attempt.since_ms)) ++unanswered;
  }
  if (unanswered >= kUnansweredLimit) {
    return refuse(TeamPostRefusal::unanswered, unanswered_message(unanswered));
  }

  // The attempt's time is taken as given; nothing checks that it is later than the last record.
  budget.records.push_back(TeamPostRecord{attempt.sender, attempt.text, now});
  return TeamPostDecision{std::nullopt};
}

}  // namespace jov::core::team_guard
