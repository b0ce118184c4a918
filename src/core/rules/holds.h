// Hold and release directives read from a person's team message.
//
// A person pauses team members in plain words ("@bob stop", "stop @all") and
// lets them go again ("@bob go on", "resume please"). The coordinator asks
// `classify_hold_directive` for every person's team message and, when the
// directive holds or releases anything, applies it to the team's table of
// held members with `apply_hold_directive`.
//
// Quoted text and code never trigger a directive: every reading works on a
// masked copy of the message in which passages in double quotes (ASCII or
// typographic), inline code, fenced blocks and "> " quote lines keep only
// the "@" mentions they contain (or the word "quoted" when they have none).
//
// Words: a word character is a Unicode letter or digit (Alphabetic or
// Numeric property), "-" or "_"; a mention is "@" followed by a run of word
// characters and ".". Stop words are "stop", "halt" and "pause"; "stop the
// bleeding" is no directive, while "stop", "please stop", "stop it", "stop
// the work" and "stop the @bob" are. A counted stop word at most two tokens
// from a mention holds the addressed agents; a counted stop word away from
// every mention does nothing; without one the message releases the addressed
// agents, and "@all", "@everyone" or a bare "resume ..." release everyone.
//
// Pure functions: no state, no clock, no locks; safe from any thread.
// Nothing here fails; any text yields a directive, possibly empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"

namespace jov::core::directives {

// The team's held members and the instant each was held.
using HoldTable = std::map<AgentId, std::uint64_t>;

struct HoldDirective {
  std::vector<AgentId> hold;
  bool hold_all = false;  // hold every member
  std::vector<AgentId> release;
  bool release_all = false;  // release every held member

  // Holds or releases nothing.
  bool empty() const { return hold.empty() && !hold_all && release.empty() && !release_all; }

  friend bool operator==(const HoldDirective&, const HoldDirective&) = default;
};

struct HoldChange {
  std::vector<AgentId> held;      // newly held by the directive
  std::vector<AgentId> released;  // were held and are released
  HoldTable holds;                // the new table

  friend bool operator==(const HoldChange&, const HoldChange&) = default;
};

enum class StopWordPlacement : std::uint8_t { near_mention, away_from_mentions, absent };

// The message with quoted passages, inline code, fenced blocks and quote
// lines replaced by the mentions they contain; lines stay lines.
std::string mask_quoted_and_code(std::string_view text);

// The fence that `line` opens: after leading white space, a run of at least
// three "`" and "~" in any mix.
std::optional<std::string> fence_marker(std::string_view line);

// `line` with each quoted passage or code span, its delimiters dropped,
// replaced by its `mentions_only`. A span that never closes runs to the end.
std::string mask_inline(std::string_view line);

// The mentions of `text` joined by one space, or "quoted" when it has none.
std::string mentions_only(std::string_view text);

// The mentions and words of `text`, lower-cased (Unicode lower case).
std::vector<std::string> tokens(std::string_view text);

// Where the counted stop words of the masked message stand.
StopWordPlacement stop_word_placement(std::string_view text);

// Whether the masked message mentions "@everyone" or "@all" (any case).
bool addresses_everyone(std::string_view text);

// The directive of a person's message. `addressed` are the agents the
// message is for: the whole member order when it is for everyone, otherwise
// the agents its text mentions.
HoldDirective classify_hold_directive(std::string_view text, std::span<const AgentId> addressed);

// Applies `directive` to the held table `current` of a team whose member
// order is `members`. Newly held members get `now_ms`; members already held
// keep their first instant and are not listed again; releasing a member
// that is not held lists nothing. Only members are ever held.
HoldChange apply_hold_directive(const HoldTable& current, const HoldDirective& directive,
                                std::span<const AgentId> members, std::uint64_t now_ms);

}  // namespace jov::core::directives
