/*
 * Table-driven checks of the agent rules: names are trimmed and limited in characters, kept unique
 * under ASCII-only case folding, and copied with the first free numbered suffix or a UUID once the
 * numbers run out. Further cases cover the last-visible-agent check, the open delegations that
 * block deleting an agent, and the codes and texts of errors a caller raises. The helpers build
 * records with a fixed fake kind and config, so only id, name and archive state vary between
 * cases. Results are turned into one string ("=value", "ok" or "code: text"), so a single
 * comparison covers both success and failure.
 */
#include "core/rules/agent_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace jov::core {
namespace {

// Setting archived_at_ms is what marks an agent archived in these cases. Kind and config are the
// same for every agent, so they cannot decide any outcome.
AgentRecord agent(std::string id, std::string name, bool archived = false) {
  AgentRecord a;
  a.id = AgentId(id);
  a.name = std::move(name);
  if (archived) a.archived_at_ms = 1;
  a.kind = AgentKind::fake;
  a.config = AgentConfig{AgentConfig::Fake{"echo"}};
  return a;
}

// The "=" prefix keeps an accepted name apart from an error string, so a name that looks like
// "code: text" cannot pass by accident.
std::string agent_outcome(const std::expected<std::string, AgentError>& r) {
  return r ? "=" + *r : std::string(r.error().code()) + ": " + r.error().to_string();
}

// The void overload reports success as "ok", because there is no value to show.
std::string agent_outcome(const std::expected<void, AgentError>& r) {
  return r ? "ok" : std::string(r.error().code()) + ": " + r.error().to_string();
}

TEST(AgentNames, TrimmedAndLimitedInCharacters) {
  struct Case {
    std::string name;
    std::string want;
  };
  // 60 characters of three bytes each make 180 bytes. This name is accepted, so the 60-character
  // limit counts characters, not bytes.
  std::string sixty_wide;
  for (int i = 0; i < 60; ++i) sixty_wide += "\xe6\x9d\xb1";  // 東, three bytes
  // Trimming comes before both checks: an all-space name is reported empty, and 60 characters with
  // spaces around them pass. The bytes around "Bob" are trimmed as well, so trimming is not
  // limited to ASCII spaces.
  const std::vector<Case> cases = {
      {"  Reviewer  ", "=Reviewer"},
      {"\xc2\xa0"
       "Bob\xe2\x80\x83",
       "=Bob"},
      {"", "agent_name_empty: agent name must not be empty"},
      {"    ", "agent_name_empty: agent name must not be empty"},
      {sixty_wide, "=" + sixty_wide},
      {std::string(61, 'n'), "agent_name_too_long: agent name must be at most 60 characters"},
      {"  " + std::string(60, 'n') + "  ", "=" + std::string(60, 'n')},
  };
  // Streaming the input on failure shows which case broke, since several cases share the same
  // expected text.
  for (const Case& c : cases) EXPECT_EQ(agent_outcome(normalize_agent_name(c.name)), c.want) << c.name;
}

TEST(AgentNames, UniqueUnderAsciiCaseFoldingOnly) {
  // " Beta " is stored with spaces, yet a bare "beta" still collides with it. "Old" is archived
  // but keeps its name.
  const std::vector<AgentRecord> agents = {agent("a", "Alpha"), agent("b", " Beta "), agent("c", "\xc3\x89lan"),
                                           agent("d", "Old", true)};
  struct Case {
    std::string name;
    std::optional<AgentId> except;
    std::string want;
  };
  // The refusal quotes the candidate after trimming ("  BETA\t" is shown as "BETA"), not the name
  // it clashed with.
  const std::string dup = "agent_name_duplicate: an agent named ";
  const std::string tail = " already exists; agent names must be unique";
  // `except` leaves out only that agent's own name. "beta" excluding agent a still clashes with
  // agent b.
  const std::vector<Case> cases = {
      {"alpha", std::nullopt, dup + "\"alpha\"" + tail},
      {"  BETA\t", std::nullopt, dup + "\"BETA\"" + tail},
      {"beta", AgentId("a"), dup + "\"beta\"" + tail},
      {"BETA", AgentId("b"), "ok"},  // an agent may re-case its own name
      {"\xc3\x89LAN", std::nullopt, dup + "\"\xc3\x89LAN\"" + tail},
      {"\xc3\xa9lan", std::nullopt, "ok"},            // non-ASCII letters are not folded
      {"old", std::nullopt, dup + "\"old\"" + tail},  // archived names stay taken
      {"Gamma", std::nullopt, "ok"},
  };
  // ensure_unique_name returns std::expected<void, ...>, so the "ok" overload of agent_outcome is
  // the one used.
  for (const Case& c : cases) EXPECT_EQ(agent_outcome(ensure_unique_name(agents, c.name, c.except)), c.want) << c.name;
}

TEST(AgentCopyName, FirstFreeSuffixWithinTheLimit) {
  // " copy" takes 5 characters, so the base is cut to 60 - 5 = 55. " copy 2" takes 7, leaving 53.
  const std::string sixty(60, 'r');
  std::string wide_base;
  // 58 two-byte characters (116 bytes). The expected cut uses take_chars at 55, so the base is
  // shortened by characters, not bytes.
  for (int i = 0; i < 58; ++i) wide_base += "\xc3\xa9";
  struct Case {
    std::vector<AgentRecord> agents;
    std::string name;
    std::string want;
  };
  // "reviewer COPY" takes "Reviewer copy" because case is ignored. An archived "Reviewer copy 2"
  // still takes 2, so the result is 3. A blank base falls back to "Agent".
  const std::vector<Case> cases = {
      {{agent("a", "Reviewer")}, "Reviewer", "Reviewer copy"},
      {{agent("a", "Reviewer"), agent("b", "reviewer COPY")}, "Reviewer", "Reviewer copy 2"},
      {{agent("b", "Reviewer copy"), agent("c", "Reviewer copy 2", true)}, "  Reviewer ", "Reviewer copy 3"},
      {{}, "   ", "Agent copy"},
      {{agent("a", "Agent copy")}, "", "Agent copy 2"},
      {{}, sixty, std::string(55, 'r') + " copy"},
      {{agent("b", std::string(55, 'r') + " copy")}, sixty, std::string(53, 'r') + " copy 2"},
      // The cut base is trimmed at its end before the suffix.
      {{}, std::string(54, 'x') + "  yy", std::string(54, 'x') + " copy"},
      {{}, wide_base, std::string(base::take_chars(wide_base, 55)) + " copy"},
  };
  // Every result must fit the name limit and pass the same uniqueness check that a rename would
  // face.
  for (const Case& c : cases) {
    const std::string got = unique_copy_name(c.agents, c.name);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(base::char_count(got), kAgentNameMaxChars);
    EXPECT_TRUE(ensure_unique_name(c.agents, got, std::nullopt)) << got;
  }
}

// Agents holding every numbered copy name of `base`.
std::vector<AgentRecord> all_copies_taken(const std::string& base) {
  // There are 10,000 agents, holding " copy" and " copy 2" through " copy 10000". The fallback
  // test relies on these covering every number unique_copy_name tries.
  std::vector<AgentRecord> agents = {agent("x1", base + " copy")};
  for (int n = 2; n <= 10'000; ++n)
    agents.push_back(agent("x" + std::to_string(n), base + " copy " + std::to_string(n)));
  return agents;
}

TEST(AgentCopyName, FallsBackToAUuidWhenEveryNumberIsTaken) {
  const std::vector<AgentRecord> agents = all_copies_taken("Agent");
  const std::string got = unique_copy_name(agents, "");
  // 36 is the length of a UUID in its usual hyphenated text form. A second call gives a different
  // name, so the suffix is not fixed.
  ASSERT_EQ(got.size(), std::string("Agent copy ").size() + 36) << got;
  EXPECT_TRUE(got.starts_with("Agent copy ")) << got;
  EXPECT_TRUE(ensure_unique_name(agents, got, std::nullopt));
  EXPECT_NE(unique_copy_name(agents, ""), got);

  const std::string long_base(40, 'L');
  // 40 + len(" copy ") + 36 = 82 characters is over 60, so the base is cut to 60 - 6 - 36 = 18
  // characters. That makes the 24-character prefix checked below.
  const std::string long_copy = unique_copy_name(all_copies_taken(long_base), long_base);
  EXPECT_EQ(long_copy.substr(0, 24), std::string(18, 'L') + " copy ") << long_copy;
  EXPECT_EQ(base::char_count(long_copy), 60u);
}

TEST(AgentVisibility, LastVisibleAgent) {
  struct Case {
    std::vector<AgentRecord> agents;
    std::string id;
    bool want;
  };
  // The result is true only when the id names an existing, unarchived agent and no other agent is
  // unarchived. A lone archived agent, an unknown id and an empty list all give false.
  const std::vector<Case> cases = {
      {{agent("a", "A")}, "a", true},
      {{agent("a", "A"), agent("b", "B", true)}, "a", true},
      {{agent("a", "A"), agent("b", "B")}, "a", false},
      {{agent("a", "A"), agent("b", "B")}, "b", false},
      {{agent("a", "A", true)}, "a", false},
      {{agent("a", "A", true), agent("b", "B", true)}, "a", false},
      {{agent("a", "A")}, "z", false},
      {{}, "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_last_visible(c.agents, AgentId(c.id)), c.want) << c.id;
}

// The assignee is always a local agent; the first DestinationRef field is left empty. Only the
// destination's kind and thread vary between cases.
Delegation delegation(std::string id, DelegationStatus status, Requester requester, std::string assignee,
                      DestinationKind kind, std::string destination_thread) {
  Delegation d;
  d.id = DelegationId(id);
  d.status = status;
  d.requester = std::move(requester);
  d.assignee =
      Assignee{AgentRef::local(AgentId(assignee)), DestinationRef{std::nullopt, kind, ThreadId(destination_thread)}};
  return d;
}

Requester agent_bot(std::string agent, std::string thread) {
  return Requester::bot(AgentRef::local(AgentId(agent)), ThreadId(thread));
}
Requester user_requester() { return Requester::user(UserRef{std::nullopt, UserId("u1")}); }

// Statuses queued, running, resume, waiting and needs_input count as open; completed, failed and
// cancelled do not.
TEST(AgentDeletion, OpenDelegationsThatInvolveTheAgentOrItsThreads) {
  const auto open = DelegationStatus::running;
  const std::vector<Delegation> delegations = {
      delegation("assigned", DelegationStatus::queued, user_requester(), "a1", DestinationKind::team, "tx"),
      delegation("requested", open, agent_bot("a1", "tz"), "a2", DestinationKind::team, "tx"),
      delegation("done", DelegationStatus::completed, agent_bot("a1", "tz"), "a1", DestinationKind::direct, "d1"),
      delegation("failed", DelegationStatus::failed, user_requester(), "a1", DestinationKind::direct, "d1"),
      delegation("cancelled", DelegationStatus::cancelled, user_requester(), "a1", DestinationKind::direct, "d1"),
      delegation("into-direct", DelegationStatus::resume, user_requester(), "a2", DestinationKind::direct, "d1"),
      delegation("into-team", open, user_requester(), "a2", DestinationKind::team, "d1"),
      delegation("from-thread", DelegationStatus::waiting, agent_bot("a3", "d1"), "a2", DestinationKind::team, "tx"),
      delegation("unrelated", DelegationStatus::needs_input, agent_bot("a3", "t9"), "a2", DestinationKind::direct,
                 "t9"),
      delegation("by-person-in", open, user_requester(), "a3", DestinationKind::work_thread, "d1"),
  };
  std::vector<std::string> got;
  for (const Delegation& d :
       open_delegations_for_agent(delegations, AgentId("a1"), std::vector<ThreadId>{ThreadId("d1")})) {
    got.push_back(d.id.str());
  }
  // An open delegation is kept if a1 is its assignee or requesting agent, if its requester's
  // thread is d1, or if d1 is its destination with direct kind. Team and work_thread destinations
  // on d1 do not count. Results keep input order, and an uninvolved agent with no threads gets
  // none.
  EXPECT_EQ(got, (std::vector<std::string>{"assigned", "requested", "into-direct", "from-thread"}));
  EXPECT_TRUE(open_delegations_for_agent(delegations, AgentId("a9"), std::vector<ThreadId>{}).empty());
}

TEST(AgentErrors, CallerRaisedCasesHaveTheirTexts) {
  struct Case {
    AgentError error;
    std::string code;
    std::string text;
  };
  // Lists are shown in brackets with each entry quoted and inner quotes escaped. An empty list
  // shows as "[]".
  const std::vector<Case> cases = {
      {AgentError{AgentError::NotFound{AgentId("a1")}}, "agent_not_found", "no such agent a1"},
      {AgentError{AgentError::LastVisible{}}, "last_visible_agent", "the last visible agent cannot be archived"},
      {AgentError{AgentError::TurnActive{{"t1"}}}, "turn_active",
       "stop the active turn(s) before deleting this agent: [\"t1\"]"},
      {AgentError{AgentError::LastTeamMember{{"team 1", "t\"2"}}}, "last_team_member",
       "agent is the last member of team(s) [\"team 1\", \"t\\\"2\"]; delete or add a member first"},
      {AgentError{AgentError::OpenDelegations{{}}}, "open_delegations",
       "cancel open delegation(s) before deleting this agent: []"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

}  // namespace
}  // namespace jov::core
