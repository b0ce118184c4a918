/*
 * Implements the rules around agent records: name normalisation and uniqueness, naming a copy,
 * matching configuration to kind, the last-visible check, and finding the open delegations tied to
 * an agent, plus the error codes and messages. Uniqueness compares names trimmed and ASCII
 * case-folded; unique_copy_name builds its taken set in that same form, so its numbered candidates
 * are compared the way ensure_unique_name would compare them. Every function works only on the
 * spans passed in and keeps no state.
 */
#include "core/rules/agent_rules.h"

#include <algorithm>
#include <unordered_set>

#include "base/overloaded.h"
#include "base/text.h"
#include "base/uuid.h"

namespace jov::core {
namespace {

// How many numbered suffixes are tried (" copy", " copy 2", up to " copy 10000") before the uuid
// suffix is used.
constexpr std::uint32_t kCopyAttempts = 10'000;

// ["a", "b"]: each text quoted, ", " between, [] when empty.
std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quoted(texts[i]);
  }
  out += "]";
  return out;
}

// `base` cut to leave room for `suffix` within the name limit, end-trimmed,
// then the suffix.
std::string copy_candidate(std::string_view base, std::string_view suffix) {
  // `room` is the character budget left for the base; a suffix as long as the limit or longer
  // leaves 0, so the result is the suffix alone.
  const std::size_t suffix_chars = base::char_count(suffix);
  const std::size_t room = suffix_chars < kAgentNameMaxChars ? kAgentNameMaxChars - suffix_chars : 0;
  // `base` starts with a non-blank character, so trimming both ends trims
  // only the end.
  return base::trim_unicode(base::take_chars(base, room)) + std::string(suffix);
}

}  // namespace

// std::visit with an Overloaded set fails to compile unless every error alternative has a case
// here and in to_string.
std::string_view AgentError::code() const {
  return std::visit(base::Overloaded{
                        [](const NameEmpty&) { return "agent_name_empty"; },
                        [](const NameTooLong&) { return "agent_name_too_long"; },
                        [](const NameDuplicate&) { return "agent_name_duplicate"; },
                        [](const NotFound&) { return "agent_not_found"; },
                        [](const LastVisible&) { return "last_visible_agent"; },
                        [](const TurnActive&) { return "turn_active"; },
                        [](const LastTeamMember&) { return "last_team_member"; },
                        [](const OpenDelegations&) { return "open_delegations"; },
                    },
                    value);
}

std::string AgentError::to_string() const {
  return std::visit(
      base::Overloaded{
          [](const NameEmpty&) { return std::string("agent name must not be empty"); },
          [](const NameTooLong&) {
            return fmt::format("agent name must be at most {} characters", kAgentNameMaxChars);
          },
          [](const NameDuplicate& e) {
            return fmt::format("an agent named {} already exists; agent names must be unique", base::quoted(e.name));
          },
          [](const NotFound& e) { return fmt::format("no such agent {}", e.agent_id); },
          [](const LastVisible&) { return std::string("the last visible agent cannot be archived"); },
          [](const TurnActive& e) {
            return fmt::format("stop the active turn(s) before deleting this agent: {}", quoted_list(e.turns));
          },
          [](const LastTeamMember& e) {
            return fmt::format("agent is the last member of team(s) {}; delete or add a member first",
                               quoted_list(e.teams));
          },
          [](const OpenDelegations& e) {
            return fmt::format("cancel open delegation(s) before deleting this agent: {}", quoted_list(e.delegations));
          },
      },
      value);
}

// Trims with base::trim_unicode before both checks, so whitespace alone counts as empty, and the
// limit counts characters of the trimmed text, not bytes.
std::expected<std::string, AgentError> normalize_agent_name(std::string_view name) {
  std::string trimmed = base::trim_unicode(name);
  if (trimmed.empty()) return std::unexpected(AgentError{AgentError::NameEmpty{}});
  if (base::char_count(trimmed) > kAgentNameMaxChars) return std::unexpected(AgentError{AgentError::NameTooLong{}});
  return trimmed;
}

// `except` skips the agent being renamed, so keeping its own name is not a clash; stored names are
// trimmed too before the ASCII case-insensitive compare, so "Bot" clashes with " bot ".
std::expected<void, AgentError> ensure_unique_name(std::span<const AgentRecord> agents, std::string_view name,
                                                   const std::optional<AgentId>& except) {
  std::string trimmed = base::trim_unicode(name);
  for (const AgentRecord& agent : agents) {
    if (except && agent.id == *except) continue;
    if (base::ascii_iequals(base::trim_unicode(agent.name), trimmed)) {
      // The error carries the trimmed requested name, not the stored name it clashed with.
      return std::unexpected(AgentError{AgentError::NameDuplicate{std::move(trimmed)}});
    }
  }
  return {};
}

std::string unique_copy_name(std::span<const AgentRecord> agents, std::string_view name) {
  std::string base = base::trim_unicode(name);
  // A blank name falls back to "Agent", so its copies are named "Agent copy", "Agent copy 2" and
  // so on.
  if (base.empty()) base = "Agent";
  // The names taken, in the form `ensure_unique_name` compares them.
  std::unordered_set<std::string> taken;
  for (const AgentRecord& agent : agents) taken.insert(base::ascii_lowercase(base::trim_unicode(agent.name)));

  for (std::uint32_t n = 1; n <= kCopyAttempts; ++n) {
    // The first try is " copy", then " copy 2" upward; " copy 1" is never produced.
    const std::string suffix = n == 1 ? std::string(" copy") : fmt::format(" copy {}", n);
    std::string candidate = copy_candidate(base, suffix);
    // Only the lookup key is trimmed and lowercased; the candidate itself is returned as built.
    if (!taken.contains(base::ascii_lowercase(base::trim_unicode(candidate)))) return candidate;
  }
  // Once every numbered candidate is taken, a uuid suffix is used without checking it against
  // `taken`.
  return copy_candidate(base, fmt::format(" copy {}", base::uuid_v4()));
}

bool config_matches(AgentKind kind, const AgentConfig& config) {
  // A managed configuration is accepted for every kind; any other alternative must be the one the
  // kind names.
  if (std::holds_alternative<AgentConfig::Managed>(config.value)) return true;
  switch (kind) {
    case AgentKind::codex:
      return std::holds_alternative<AgentConfig::Codex>(config.value);
    case AgentKind::acp:
      return std::holds_alternative<AgentConfig::Acp>(config.value);
    case AgentKind::fake:
      return std::holds_alternative<AgentConfig::Fake>(config.value);
  }
  return false;
}

// True only when `agent` is unarchived and is the only unarchived agent; the loop returns false as
// soon as it meets another visible agent, and an archived or absent `agent` also gives false.
bool is_last_visible(std::span<const AgentRecord> agents, const AgentId& agent) {
  bool found_visible = false;
  for (const AgentRecord& a : agents) {
    if (a.archived_at_ms) continue;
    if (a.id == agent) {
      found_visible = true;
    } else {
      return false;
    }
  }
  return found_visible;
}

// An open delegation counts when the agent is its assignee or its bot requester, when it delivers
// directly into one of `threads`, or when it was requested from one of them. The result holds
// copies in input order.
std::vector<Delegation> open_delegations_for_agent(std::span<const Delegation> delegations, const AgentId& agent,
                                                   std::span<const ThreadId> threads) {
  auto in_threads = [&](const ThreadId& thread) {
    return std::find(threads.begin(), threads.end(), thread) != threads.end();
  };
  std::vector<Delegation> open;
  for (const Delegation& d : delegations) {
    if (!is_open(d.status)) continue;
    // Only a Bot requester carries an agent and a thread; a delegation with a User requester can
    // match only through its assignee.
    const auto* bot = std::get_if<Requester::Bot>(&d.requester.value);
    const bool hit =
        d.assignee.agent.agent == agent || (bot != nullptr && bot->agent.agent == agent) ||
        (d.assignee.destination.kind == DestinationKind::direct && in_threads(d.assignee.destination.thread_id)) ||
        (bot != nullptr && in_threads(bot->thread_id));
    if (hit) open.push_back(d);
  }
  return open;
}

}  // namespace jov::core
