#include "core/rules/team_guard.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

namespace jov::core::team_guard {

namespace {

std::uint64_t age(std::uint64_t now_ms, std::uint64_t at_ms) { return now_ms > at_ms ? now_ms - at_ms : 0; }

std::vector<TeamPostRecord> windowed(const std::vector<TeamPostRecord>& records, std::uint64_t now_ms) {
  std::vector<TeamPostRecord> kept;
  kept.reserve(records.size());
  for (const TeamPostRecord& r : records) {
    if (age(now_ms, r.at_ms) < kRecordWindowMs) kept.push_back(r);
  }
  return kept;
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

TeamPostDecision refuse(TeamPostBudget budget, TeamPostRefusal refusal, std::string message) {
  return TeamPostDecision{std::move(budget), TeamPostDecision::Refused{refusal, std::move(message)}};
}

}  // namespace

void TeamPostBudget::record(const AgentId& sender, std::string text, std::uint64_t now_ms) {
  std::erase_if(records, [&](const TeamPostRecord& r) { return age(now_ms, r.at_ms) >= kRecordWindowMs; });
  records.push_back(TeamPostRecord{sender, std::move(text), now_ms});
}

std::vector<AgentId> recent_senders(const std::vector<TeamPostRecord>& records, std::uint64_t now_ms) {
  std::vector<AgentId> senders;
  for (const TeamPostRecord& r : records) {
    if (age(now_ms, r.at_ms) < kLoopWindowMs) senders.push_back(r.sender);
  }
  return senders;
}

TeamPostDecision decide_team_post(const TeamPostBudget& budget, const TeamPostAttempt& attempt) {
  const std::uint64_t now = attempt.now_ms;
  TeamPostBudget next{budget.closed, budget.closed_at_ms, windowed(budget.records, now)};

  if (budget.closed && age(now, budget.closed_at_ms) < kClosureMs) {
    return refuse(std::move(next), TeamPostRefusal::closed, closed_message());
  }
  // From here on the team counts as open; a lapsed closure is cleared.
  next.closed = false;

  for (const TeamPostRecord& r : next.records) {
    if (r.sender == attempt.sender && r.text == attempt.text && age(now, r.at_ms) < kDuplicateWindowMs) {
      return refuse(std::move(next), TeamPostRefusal::duplicate, duplicate_message());
    }
  }

  const std::vector<AgentId> recent = recent_senders(next.records, now);
  if (recent.size() >= 3) {
    const AgentId& a = recent[recent.size() - 3];
    const AgentId& b = recent[recent.size() - 2];
    const AgentId& c = recent[recent.size() - 1];
    if (attempt.sender == a && a != b && b != c && a != c) {
      next.closed = true;
      next.closed_at_ms = now;
      return refuse(std::move(next), TeamPostRefusal::loop, loop_message(attempt.sender_label));
    }
  }

  std::size_t by_sender = 0;
  for (const TeamPostRecord& r : next.records) {
    if (r.sender == attempt.sender && age(now, r.at_ms) < kRateWindowMs) ++by_sender;
  }
  if (by_sender >= kRateLimit) {
    return refuse(std::move(next), TeamPostRefusal::rate_limited, rate_message(kRateLimit));
  }

  std::size_t unanswered = 0;
  for (const TeamPostRecord& r : next.records) {
    if (age(now, r.at_ms) < kRecordWindowMs && (!attempt.since_ms || r.at_ms >= *attempt.since_ms)) ++unanswered;
  }
  if (unanswered >= kUnansweredLimit) {
    return refuse(std::move(next), TeamPostRefusal::unanswered, unanswered_message(unanswered));
  }

  next.records.push_back(TeamPostRecord{attempt.sender, attempt.text, now});
  return TeamPostDecision{std::move(next), std::nullopt};
}

}  // namespace jov::core::team_guard
