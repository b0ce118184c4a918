// The rules that keep the agent list usable.
//
// How an agent's name is cleaned and limited, that names are unique, how a
// duplicated agent's name is chosen, that the last visible agent cannot be
// archived, which configurations an agent of a kind may take, and which open
// delegations stand in the way of deleting an agent. The agent routes refuse a request with them before they queue it;
// the coordinator applies them again when it executes the change.
//
// Names are trimmed of Unicode white space, hold at most 60 Unicode
// characters, and two names are the same when equal under ASCII case folding
// only (A-Z and a-z; every other character must match exactly). An agent is
// visible while it is not archived; archived agents keep their names taken.
//
// Pure functions over the records the caller passes; safe from any thread
// (`unique_copy_name` draws a random UUID in its last resort).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/agent.h"
#include "core/delegation.h"
#include "core/ids.h"

namespace jov::core {

inline constexpr std::size_t kAgentNameMaxChars = 60;

struct AgentError {
  // "agent name must not be empty"
  struct NameEmpty {
    friend bool operator==(const NameEmpty&, const NameEmpty&) = default;
  };
  // "agent name must be at most 60 characters"
  struct NameTooLong {
    friend bool operator==(const NameTooLong&, const NameTooLong&) = default;
  };
  // "an agent named {name quoted} already exists; agent names must be unique"
  struct NameDuplicate {
    std::string name;  // trimmed
    friend bool operator==(const NameDuplicate&, const NameDuplicate&) = default;
  };
  // "no such agent {agent_id}"
  struct NotFound {
    AgentId agent_id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  // "the last visible agent cannot be archived"
  struct LastVisible {
    friend bool operator==(const LastVisible&, const LastVisible&) = default;
  };
  // "stop the active turn(s) before deleting this agent: [..]"
  struct TurnActive {
    std::vector<std::string> turns;
    friend bool operator==(const TurnActive&, const TurnActive&) = default;
  };
  // "agent is the last member of team(s) [..]; delete or add a member first"
  struct LastTeamMember {
    std::vector<std::string> teams;
    friend bool operator==(const LastTeamMember&, const LastTeamMember&) = default;
  };
  // "cancel open delegation(s) before deleting this agent: [..]"
  struct OpenDelegations {
    std::vector<std::string> delegations;
    friend bool operator==(const OpenDelegations&, const OpenDelegations&) = default;
  };

  std::variant<NameEmpty, NameTooLong, NameDuplicate, NotFound, LastVisible, TurnActive, LastTeamMember,
               OpenDelegations>
      value;

  // "agent_name_empty", "agent_name_too_long", "agent_name_duplicate",
  // "agent_not_found", "last_visible_agent", "turn_active",
  // "last_team_member", "open_delegations".
  std::string_view code() const;
  // The display text (above); a list is written ["a", "b"], each element
  // quoted.
  std::string to_string() const;

  friend bool operator==(const AgentError&, const AgentError&) = default;
};

// The name trimmed; `NameEmpty` when nothing is left, `NameTooLong` above 60
// characters.
std::expected<std::string, AgentError> normalize_agent_name(std::string_view name);

// `NameDuplicate` {trimmed name} when another agent's trimmed name equals the
// trimmed `name` under ASCII case folding. The agent `except`, when given,
// is not compared (an agent may keep or re-case its own name).
std::expected<void, AgentError> ensure_unique_name(std::span<const AgentRecord> agents, std::string_view name,
                                                   const std::optional<AgentId>& except);

// A free name for a copy of the agent named `name`: the trimmed name ("Agent"
// when blank) followed by " copy", " copy 2", ... up to " copy 10000", the
// first one nobody holds; the name is cut (and end-trimmed) so that the
// whole stays within 60 characters. When all are taken, " copy {uuid}"
// with a fresh UUID, unchecked.
std::string unique_copy_name(std::span<const AgentRecord> agents, std::string_view name);

// Whether `config` fits an agent of `kind`: an own configuration (Codex,
// ACP, fake) only the kind it names; a managed one any kind, since its
// provider record decides the kind when a session starts.
bool config_matches(AgentKind kind, const AgentConfig& config);

// Whether the agent exists, is visible, and no other agent is visible.
bool is_last_visible(std::span<const AgentRecord> agents, const AgentId& agent);

// The open delegations, in list order, that involve the agent or one of
// `threads`: the assignee is the agent, the requester is the agent, the
// assignee's destination is a direct thread among `threads`, or the
// requester is an agent working in one of `threads`. Agents are matched on
// the reference's agent id text.
std::vector<Delegation> open_delegations_for_agent(std::span<const Delegation> delegations, const AgentId& agent,
                                                   std::span<const ThreadId> threads);

}  // namespace jov::core

template <>
struct fmt::formatter<jov::core::AgentError> : fmt::formatter<std::string> {
  auto format(const jov::core::AgentError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
