// Who answers a message: team member order, "@" mentions, responders, and
// the bounded transcript a team member reads as context.
//
// Mentions are read over the text's characters (Unicode scalar values):
//   - an "@" starts a mention unless it follows an alphanumeric character or
//     one of "+-._" (so e-mail addresses mention nobody);
//   - "@all" in any ASCII case, not followed by an alphanumeric, "_" or "-",
//     mentions everyone;
//   - otherwise the longest candidate name that follows (ASCII case folded,
//     every other byte exact) and is not followed by an alphanumeric, "-" or
//     "_" wins, the first in candidate order among equally long ones; a name
//     that several candidates bear is settled by the explicit mentions or
//     reported as ambiguous;
//   - a name or token followed by "@host" names an agent of another server;
//   - any other run of alphanumerics and "-._" is an unknown token.
// Alphanumeric means ASCII letters and digits and every character with the
// Unicode Alphabetic or Numeric property.
//
// Mention candidates are all agents of the workspace, members or not, one
// per agent, in the workspace's agent order.
//
// Pure functions: no state, no locks, no files; safe from any thread. Only
// `select_responders` fails, with a `CoreError`; everything else accepts any
// text (malformed mentions are just not mentions; invalid UTF-8 stays
// memory-safe and never matches a name by accident).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/ids.h"
#include "core/thread.h"

namespace jov::core::team {

// One agent that a mention may name.
struct MentionCandidate {
  AgentId agent_id;
  std::string name;
};

// How many remote mentions and unknown tokens a reading keeps as text; past
// them it only counts.
inline constexpr std::size_t kMentionTextsKept = 4;

// What a text mentions. Everything in it is bounded by the candidates or by
// `kMentionTextsKept`, whatever the text: a reading of a reply of many
// megabytes holds no more than one of a short message.
struct MentionTargets {
  // Agents mentioned, each once, in order of first mention.
  std::vector<AgentId> agents;
  // Names more than one candidate bears that no explicit mention settled,
  // each once (ASCII case folded), as the first candidate stores it.
  std::vector<std::string> ambiguous;
  // "{name}@{host}" for the first `kMentionTextsKept` mentions of agents of
  // another server, in order of appearance; `remote_count` counts them all
  // (`joined_remote_mentions` gives every one).
  std::vector<std::string> remote;
  std::size_t remote_count = 0;
  // The first `kMentionTextsKept` tokens that name no candidate, in order of
  // appearance; `unknown_count` counts them all.
  std::vector<std::string> unknown;
  std::size_t unknown_count = 0;
  // "@all" was mentioned.
  bool all = false;

  friend bool operator==(const MentionTargets&, const MentionTargets&) = default;
};

// The answering order of a thread: a team's members by ascending position
// (equal positions keep their stored order), each agent once; a direct
// thread's agent alone, or nothing when it has none.
std::vector<AgentId> member_order(const ThreadRecord& thread);

// Reads the mentions of `text`. `explicit_mentions` are agent ids the person
// chose outside the text; they settle names that several candidates bear.
// One pass over the text's bytes from one "@" to the next, decoding only the
// characters around each. What it allocates is bounded by the candidates
// (their name lengths, the agents and ambiguous names found) and by
// `kMentionTextsKept`, never by the text: a reply of many megabytes, however
// many "@" words it holds, is read in about the time of a memory scan, so
// the caller reads a reply once and hands the result to every rule that
// needs it.
MentionTargets resolve_targets(std::string_view text, std::span<const MentionCandidate> candidates,
                               std::span<const AgentId> explicit_mentions);

// Every remote mention of `text` ("{name}@{host}", as in
// `MentionTargets::remote`), in order of appearance, joined by ", ": the text
// of a refusal, built only when there is one to give.
std::string joined_remote_mentions(std::string_view text, std::span<const MentionCandidate> candidates);

// The agents that answer a person's message, in member order. A direct
// thread answers with its agent and the text is not read. In a team,
// `everyone` (the person's own choice) or "@all" selects every member;
// otherwise the members mentioned in the text or explicitly. Fails with
//   InvalidInput "thread has no members",
//   RemoteUnsupported with the remote mentions joined by ", ",
//   InvalidInput "ambiguous mention: {} names more than one member; pick one",
//   InvalidInput "no team recipients: mention an @member or @all".
std::expected<std::vector<AgentId>, CoreError> select_responders(const ThreadRecord& thread,
                                                                 std::span<const MentionCandidate> candidates,
                                                                 std::string_view text,
                                                                 std::span<const AgentId> explicit_mentions,
                                                                 bool everyone);

// One message as an agent reads it: "[{label}]\n" ("You" for a person,
// "System" for the system, the author's label for an agent), the quote of
// `answered` and "\n" when given (null: none), the body without trailing
// white space and "\n", one line per attachment, and a final "\n".
std::string format_message_with_reply(const MessageRecord& message, const MessageRecord* answered);

// Gives the message with an id, or null when the caller does not know it.
using ReplyLookup = std::function<const MessageRecord*(const MessageId&)>;

// The messages (oldest first) rendered with `format_message_with_reply`,
// concatenated, without trailing white space. When that is longer than
// `budget` characters, only the newest messages whose renderings fit in
// `budget` bytes together with the marker "…(earlier messages omitted)\n\n"
// are kept, behind that marker; the newest message is always kept whole.
std::string bounded_transcript_with(std::span<const MessageRecord> messages, std::size_t budget,
                                    const ReplyLookup& lookup);

// What a transcript over its budget begins with (31 bytes).
inline constexpr std::string_view kOmittedMarker = "…(earlier messages omitted)\n\n";

// --- Character reading shared by the mention and directive grammars ---

// One character of a text: its scalar value (U+FFFD for a byte that is not
// valid UTF-8) and its bytes [begin, end) in the text.
struct TextChar {
  char32_t value = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The characters of `text` in order; an ill-formed byte sequence becomes one
// U+FFFD per maximal ill-formed subpart, keeping its own bytes. It takes 24
// bytes per character: for short texts only (a person's message), never for
// an agent's reply.
std::vector<TextChar> split_chars(std::string_view text);

// ASCII letters and digits and every character with the Unicode Alphabetic
// or Numeric (Nd, Nl, No) property.
bool is_alphanumeric(char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c);

// `text` without trailing Unicode white space; reads only the white space it
// removes and the character before it.
std::string_view trim_end(std::string_view text);

}  // namespace jov::core::team
