// The team post guard: how often agents may hand a team thread's
// conversation to one another.
//
// Bots answering bots could loop, flood or talk on without a person. The
// coordinator keeps one `TeamPostBudget` per team thread in memory (never
// stored, lost at restart), records every completed team reply into it and
// asks `decide_team_post` before a reply is handed on to a member that has
// already spoken in the batch. A refusal carries a text written for agents.
//
// The rules:
//   - records older than 5 minutes are dropped whenever a budget passes
//     through `record` or `decide_team_post`;
//   - a loop closes the team to bot hand-offs for 5 minutes; only time
//     reopens it;
//   - the same sender and text again within a minute is a duplicate;
//   - a sender may post 10 times a minute;
//   - at most 2 bot posts may stand unanswered since a person last wrote.
// Ages are `now - stamp`, saturating at 0: a stamp in the future has age 0.
//
// A budget keeps of each post what the duplicate test compares, its length
// and a digest of its bytes (`PostText`), never the text: a team reply may
// run to many megabytes, and a budget lives as long as its team.
//
// Functions over plain values, no clock, no input or output: a budget is
// changed in place by `record` and `decide_team_post` (its expired records
// dropped) and belongs to its caller; safe from any thread for distinct
// budgets (`PostText::of` reads a key drawn once per process).
// Nothing here fails; a refusal is a result.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"

namespace jov::core::team_guard {

inline constexpr std::uint64_t kRecordWindowMs = 300'000;
inline constexpr std::uint64_t kClosureMs = 300'000;
inline constexpr std::uint64_t kDuplicateWindowMs = 60'000;
inline constexpr std::uint64_t kRateWindowMs = 60'000;
inline constexpr std::uint64_t kLoopWindowMs = 120'000;
inline constexpr std::size_t kRateLimit = 10;
inline constexpr std::size_t kUnansweredLimit = 2;

// What the duplicate test compares of a post's text: its length in bytes
// and a 128-bit digest of its bytes, keyed with a key drawn once per process
// (SipHash-2-4), so that no agent can write a text that passes for another
// one; budgets live only in memory, so the key need not outlast the process.
// Equal texts give equal values; different texts give equal ones with a
// chance of about 2^-128. `of` reads the text once (0.1-0.25 s per 100 MB
// on a loaded 8-core Xeon).
struct PostText {
  std::array<unsigned char, 16> digest{};
  std::size_t length = 0;

  static PostText of(std::string_view text);

  friend bool operator==(const PostText&, const PostText&) = default;
};

// One counted post.
struct TeamPostRecord {
  AgentId sender;
  PostText text;
  std::uint64_t at_ms = 0;

  friend bool operator==(const TeamPostRecord&, const TeamPostRecord&) = default;
};

// The guard state of one team thread. The default value is open with no
// records.
struct TeamPostBudget {
  bool closed = false;
  // When the team was closed; kept after the closure lapses.
  std::uint64_t closed_at_ms = 0;
  // Oldest first.
  std::vector<TeamPostRecord> records;

  // Drops the records 5 minutes old or older, then counts a post of
  // `sender` at `now_ms`. Checks nothing.
  void record(const AgentId& sender, const PostText& text, std::uint64_t now_ms);

  friend bool operator==(const TeamPostBudget&, const TeamPostBudget&) = default;
};

// One bot's attempt to post, built by the caller.
struct TeamPostAttempt {
  AgentId sender;
  std::string sender_label;  // the poster's display name, for the loop refusal
  PostText text;
  std::uint64_t now_ms = 0;
  // When a person last wrote into the team; unset until one has.
  std::optional<std::uint64_t> since_ms;
};

enum class TeamPostRefusal : std::uint8_t { duplicate, loop, closed, rate_limited, unanswered };

// The outcome of `decide_team_post`: on a refusal its reason and the text
// for the agent.
struct TeamPostDecision {
  struct Refused {
    TeamPostRefusal refusal = TeamPostRefusal::duplicate;
    std::string message;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::optional<Refused> refused;  // unset: accepted

  bool accepted() const { return !refused.has_value(); }
};

// Decides one attempt against `budget` and updates it in place: drops the
// records 5 minutes old or older and clears a lapsed closure, then the first
// test that fires decides: closed, duplicate, loop (which closes the team at
// `now_ms`), rate, unanswered; otherwise the attempt is accepted and counted.
// Reads the records where they are, copying none.
TeamPostDecision decide_team_post(TeamPostBudget& budget, const TeamPostAttempt& attempt);

// The senders of the records younger than 2 minutes, in record order.
std::vector<AgentId> recent_senders(const std::vector<TeamPostRecord>& records, std::uint64_t now_ms);

}  // namespace jov::core::team_guard
