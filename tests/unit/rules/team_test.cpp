/*
 * Exercises the team rules. resolve_targets turns message text into mention targets against a
 * workspace's candidate list. member_order and select_responders decide which agents answer in a
 * thread. format_message_with_reply and bounded_transcript_with render messages into the text an
 * agent reads. Results are flattened to one-line strings by the local join and describe helpers,
 * so each table row compares a single value, and the shared kCandidates list drives both ambiguity
 * and tie-breaking in the mention and responder tables.
 */
#include "core/rules/team.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace jov::core::team {
namespace {

// Builds AgentIds from literals so table rows can list explicit mentions inline; an empty list
// gives an empty vector.
std::vector<AgentId> team_ids(std::initializer_list<const char*> list) {
  std::vector<AgentId> out;
  for (const char* s : list) out.emplace_back(s);
  return out;
}

// Joins ids with commas and no trailing separator, so {a, b} gives "a,b" and an empty list gives
// "", which the tables read as no agents.
std::string team_join_ids(const std::vector<AgentId>& list) {
  std::string out;
  // The separator is chosen by whether out is still empty, so the first id is written with no
  // leading comma.
  for (const AgentId& id : list) out += (out.empty() ? "" : ",") + id.str();
  return out;
}

// Same joining as team_join_ids, but for plain strings such as ambiguous, remote and unknown
// mention texts.
std::string team_join_texts(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// "agents=..;ambiguous=..;remote=..;unknown=..;all" with empty parts left out.
std::string team_describe(const MentionTargets& t) {
  std::string out;
  // Empty values are skipped, so a field with no entries never appears and a target set with
  // nothing in it describes as "".
  const auto part = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ';';
    out += std::string(key) + "=" + value;
  };
  part("agents", team_join_ids(t.agents));
  part("ambiguous", team_join_texts(t.ambiguous));
  part("remote", team_join_texts(t.remote));
  part("unknown", team_join_texts(t.unknown));
  // The all flag carries no value and always comes last, e.g. alice plus @all gives
  // "agents=alice;all".
  if (t.all) out += out.empty() ? "all" : ";all";
  return out;
}

// All agents of a workspace, in its agent order.
const std::vector<MentionCandidate> kCandidates = {
    {AgentId("alice"), "alice"},        {AgentId("bob"), "Bob"},
    {AgentId("bobsmith"), "Bob Smith"}, {AgentId("dana1"), "Dana"},
    {AgentId("dana2"), "dana"},         {AgentId("jose"), "José"},
    {AgentId("lilei"), "李雷"},         {AgentId("nameless"), ""},
    {AgentId("rx"), "R2-D2"},           {AgentId("ann"), "Ann"},
    {AgentId("annmarie"), "Ann-Marie"},
};

// The expectations pin the grammar. Which character comes before an "@" decides whether it starts
// a mention. Only ASCII letters fold case. The longest candidate name that fits the text wins,
// e.g. "@bob smith" picks bobsmith over bob. Matched agents appear once, in first-mention order,
// while unknown texts keep every repeat.
TEST(ResolveTargets, MentionGrammar) {
  struct Case {
    std::string text;
    std::string want;
    // Explicit mentions narrow a name several agents bear: the dana rows resolve to the listed
    // dana agents in candidate order, and fall back to ambiguous when none of them is listed.
    std::vector<AgentId> explicit_mentions = {};
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"no mentions here", ""},
      {"@alice", "agents=alice"},
      {"@Alice hi", "agents=alice"},
      {"@ALICE,", "agents=alice"},
      {"@alicex", "unknown=alicex"},
      // Where an "@" may start a mention.
      {"(@alice) and ' @bob'", "agents=alice,bob"},
      {"mail x@alice or 9@alice", ""},
      {"é@alice", ""},  // a non-ASCII letter before the "@" counts as alphanumeric
      {"a.@alice a+@alice a-@alice a_@alice", ""},
      {"@@alice", "agents=alice"},
      {"@", ""},
      {"@ alice", ""},
      {"@-", "unknown=-"},
      // "@all".
      {"@all.", "all"},
      {"@ALL, @All!", "all"},
      {"@allison", "unknown=allison"},
      {"@all-hands @all_x", "unknown=all-hands,all_x"},
      {"@all2", "unknown=all2"},
      // What may follow a name.
      {"@Bob Smith please", "agents=bobsmith"},
      {"@bob smith", "agents=bobsmith"},
      {"@Bob Smithers", "agents=bob"},
      {"@bob. @bob+", "agents=bob"},
      {"@bob-2", "unknown=bob-2"},
      {"@bob_x", "unknown=bob_x"},
      {"@bob²", "unknown=bob²"},  // U+00B2 has the Numeric property
      {"@ann-marie: @ann", "agents=annmarie,ann"},
      {"@r2-d2?", "agents=rx"},
      // Names outside ASCII: only A-Z fold.
      {"@José!", "agents=jose"},
      {"@josé", "agents=jose"},
      {"@JOSÉ", "unknown=JOSÉ"},
      {"@李雷，你好", "agents=lilei"},
      {"@李雷你好", "unknown=李雷你好"},
      // Other servers.
      {"@bob@example.com", "remote=Bob@example.com"},
      {"@BOB@host-1 hi", "remote=Bob@host-1"},
      {"@bob@", "agents=bob"},
      {"@bob@ there", "agents=bob"},
      {"@carol@h.x @x@y", "remote=carol@h.x,x@y"},
      {"@carol.", "unknown=carol."},
      // Names that more than one agent bears.
      {"@dana", "ambiguous=Dana"},
      {"@dana and @DANA", "ambiguous=Dana"},
      {"@dana", "agents=dana2", team_ids({"dana2"})},
      {"@dana", "agents=dana1,dana2", team_ids({"dana2", "dana1"})},
      {"@dana", "ambiguous=Dana", team_ids({"alice"})},
      // Order and repetition.
      {"@bob then @alice and @bob again", "agents=bob,alice"},
      {"hi @alice, @Bob Smith and @ghost @ghost", "agents=alice,bobsmith;unknown=ghost,ghost"},
      {"@all @alice @dana @x@y @nobody", "agents=alice;ambiguous=Dana;remote=x@y;unknown=nobody;all"},
      // Bytes that are not UTF-8 never make or break a name.
      {"@alice\xff @\xff\xfe", "agents=alice"},
  };
  // Streaming c.text into the failure message identifies the failing row, since every row shares
  // one EXPECT.
  for (const Case& c : cases) {
    EXPECT_EQ(team_describe(resolve_targets(c.text, kCandidates, c.explicit_mentions)), c.want) << c.text;
  }
}

// When two candidates' names fold to the same text, the ambiguous or remote form is spelled like
// whichever candidate comes first, so reordering the list changes the text but not the outcome.
TEST(ResolveTargets, EqualLengthNamesGoToTheFirstCandidate) {
  const std::vector<MentionCandidate> candidates = {{AgentId("x1"), "Kim"}, {AgentId("x2"), "kim"}};
  EXPECT_EQ(team_describe(resolve_targets("@KIM", candidates, {})), "ambiguous=Kim");
  const std::vector<MentionCandidate> reversed = {{AgentId("x2"), "kim"}, {AgentId("x1"), "Kim"}};
  EXPECT_EQ(team_describe(resolve_targets("@KIM", reversed, {})), "ambiguous=kim");
  EXPECT_EQ(team_describe(resolve_targets("@KIM@host", reversed, {})), "remote=kim@host");
}

// Builds team thread t1 with members as given, so tests can feed duplicate agents and unsorted
// positions.
ThreadRecord team_thread(std::vector<TeamMemberRecord> members) {
  ThreadRecord t;
  t.id = ThreadId("t1");
  t.kind = ThreadKind::team;
  t.members = std::move(members);
  return t;
}

// Builds direct thread t2; a nullopt agent models a direct thread with nobody to answer.
ThreadRecord direct_thread(std::optional<AgentId> agent) {
  ThreadRecord t;
  t.id = ThreadId("t2");
  t.kind = ThreadKind::direct;
  t.direct_agent = std::move(agent);
  return t;
}

// Team members are sorted by position, equal positions keep their listed order, and each agent
// keeps only its first place after sorting: a at 0 leads, a at 1 is dropped, and b at 1 follows.
TEST(MemberOrder, ByPositionStableAndOnce) {
  EXPECT_EQ(team_join_ids(member_order(team_thread(
                {{AgentId("c"), 2}, {AgentId("a"), 1}, {AgentId("b"), 1}, {AgentId("a"), 0}, {AgentId("d"), 7}}))),
            "a,b,c,d");
  EXPECT_EQ(team_join_ids(member_order(team_thread({}))), "");
  EXPECT_EQ(team_join_ids(member_order(direct_thread(AgentId("x")))), "x");
  EXPECT_EQ(team_join_ids(member_order(direct_thread(std::nullopt))), "");
  // A direct thread's members, should it have any, are not its order.
  ThreadRecord odd = direct_thread(AgentId("x"));
  // A member list on a direct thread is ignored; only direct_agent sets its order.
  odd.members = {{AgentId("y"), 0}};
  EXPECT_EQ(team_join_ids(member_order(odd)), "x");
}

// Chosen ids come back in member order, not mention order. A mention of a non-member is dropped
// when some member remains, but a request naming no member fails. Explicit mentions, @all and the
// everyone flag add to what the text names.
TEST(SelectResponders, Table) {
  // Members answer as alice, dana1, bob, jose; bob is listed twice.
  const ThreadRecord team = team_thread(
      {{AgentId("bob"), 5}, {AgentId("alice"), 1}, {AgentId("dana1"), 2}, {AgentId("bob"), 9}, {AgentId("jose"), 7}});
  struct Case {
    ThreadRecord thread;
    std::string text;
    std::vector<AgentId> explicit_mentions;
    bool everyone;
    std::string want;  // "ok:ids" or "err:display text"
  };
  // Where remote and ambiguous mentions meet, the remote error wins. Neither everyone nor @all
  // hides an ambiguous name, even though neither dana agent's ambiguity involves a second member.
  const std::vector<Case> cases = {
      {team, "@bob @alice", {}, false, "ok:alice,bob"},
      {team, "@José, then @bob", {}, false, "ok:bob,jose"},
      {team, "@all", {}, false, "ok:alice,dana1,bob,jose"},
      {team, "hello", {}, true, "ok:alice,dana1,bob,jose"},
      {team, "hello", team_ids({"jose", "alice"}), false, "ok:alice,jose"},
      {team, "@bob", team_ids({"jose"}), false, "ok:bob,jose"},
      {team, "@alice @ghost", {}, false, "ok:alice"},
      {team, "@Bob Smith", {}, false, "err:invalid input: no team recipients: mention an @member or @all"},
      {team, "hello", team_ids({"lilei"}), false, "err:invalid input: no team recipients: mention an @member or @all"},
      {team, "hello", {}, false, "err:invalid input: no team recipients: mention an @member or @all"},
      // Every agent of the workspace counts for ambiguity, members or not.
      {team, "@dana", {}, false, "err:invalid input: ambiguous mention: Dana names more than one member; pick one"},
      {team,
       "@dana @DANA",
       {},
       true,
       "err:invalid input: ambiguous mention: Dana names more than one member; pick one"},
      {team,
       "@all @dana",
       {},
       false,
       "err:invalid input: ambiguous mention: Dana names more than one member; pick one"},
      {team, "@dana", team_ids({"dana1"}), false, "ok:dana1"},
      {team, "@dana", team_ids({"dana2"}), false, "err:invalid input: no team recipients: mention an @member or @all"},
      {team, "@bob@example.org", {}, false, "err:remote target unsupported: Bob@example.org"},
      {team, "@dana @x@h1 @alice@h2", {}, true, "err:remote target unsupported: x@h1, alice@h2"},
      // More remote mentions than a reading keeps as text: the refusal still names every one.
      {team, "@a@1 @b@2 @c@3 @alice@4 @e@5 @f@6", {}, false,
       "err:remote target unsupported: a@1, b@2, c@3, alice@4, e@5, f@6"},
      // A direct thread answers with its agent and never reads the text.
      {direct_thread(AgentId("solo")), "@all @dana @x@y", {}, false, "ok:solo"},
      {direct_thread(std::nullopt), "@alice", {}, false, "err:invalid input: thread has no members"},
      {team_thread({}), "@all", {}, true, "err:invalid input: thread has no members"},
  };
  for (const Case& c : cases) {
    auto got = select_responders(c.thread, kCandidates, c.text, c.explicit_mentions, c.everyone);
    // got is an expected, so the ternary turns either side into one comparable string with an
    // "ok:" or "err:" tag.
    EXPECT_EQ(got ? "ok:" + team_join_ids(*got) : "err:" + got.error().to_string(), c.want) << c.text;
  }
}

// The HTTP side maps errors by kind, so this pins remote mentions to remote_unsupported and
// ambiguous ones to invalid_input independent of display text. Here dana is ambiguous although no
// dana is a member.
TEST(SelectResponders, ErrorKindsForTheHttpSide) {
  const ThreadRecord team = team_thread({{AgentId("alice"), 0}});
  auto remote = select_responders(team, kCandidates, "@a@b", {}, false);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().kind(), CoreError::Kind::remote_unsupported);
  auto ambiguous = select_responders(team, kCandidates, "@dana", {}, false);
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error().kind(), CoreError::Kind::invalid_input);
}

// Builds a message in thread t1 with no reply link or attachments, so each test sets only what it
// checks.
MessageRecord team_message(const char* id, Author author, std::string body) {
  MessageRecord m;
  m.id = MessageId(id);
  m.thread_id = ThreadId("t1");
  m.author = std::move(author);
  m.body = std::move(body);
  return m;
}

// The filename doubles as the attachment id, and the size in bytes is printed as given.
AttachmentRecord attachment(const char* name, const char* mime, std::uint64_t size) {
  AttachmentRecord a;
  a.id = AttachmentId(name);
  a.thread_id = ThreadId("t1");
  a.filename = name;
  a.mime = mime;
  a.size_bytes = size;
  return a;
}

// A rendered message is a "[Name]" header, an optional "> [Name] text" quote of the replied-to
// message, the body with trailing white space trimmed but leading kept, attachment lines, and a
// blank line. Users show as "[You]" with or without a user id, and a body of only a no-break space
// trims to nothing, leaving three newlines.
TEST(FormatMessage, ForAnAgent) {
  const MessageRecord question = team_message("m1", Author::user(std::nullopt), "Which one?\n  ");
  MessageRecord answer = team_message("m2", Author::agent(AgentId("bob"), "Bob"), "  The first.\n\n");
  EXPECT_EQ(format_message_with_reply(question, nullptr), "[You]\nWhich one?\n\n");
  EXPECT_EQ(format_message_with_reply(answer, &question), "[Bob]\n> [You] Which one?\n  The first.\n\n");
  EXPECT_EQ(format_message_with_reply(team_message("m3", Author::system(), "\u00a0"), nullptr), "[System]\n\n\n");
  EXPECT_EQ(format_message_with_reply(team_message("m4", Author::user(UserId("u1")), "hi"), nullptr), "[You]\nhi\n\n");

  // Attachments follow the body as "[Attachment: name (mime, N B)]", including size zero and names
  // with spaces.
  answer.attachments = {attachment("a.png", "image/png", 12), attachment("b c.txt", "text/plain", 0)};
  EXPECT_EQ(format_message_with_reply(answer, nullptr),
            "[Bob]\n  The first.\n[Attachment: a.png (image/png, 12 B)]\n[Attachment: b c.txt (text/plain, 0 B)]\n\n");
}

// Rendered messages are joined and the whole is trimmed at its end. If it exceeds the budget, the
// oldest messages are dropped behind the omission marker. The newest message is always kept.
TEST(BoundedTranscript, FitsOrKeepsTheNewest) {
  // Each renders as "[You]\n" + 10 bytes + "\n\n": 18 bytes.
  const std::vector<MessageRecord> four = {team_message("m1", Author::user(std::nullopt), "aaaaaaaaaa"),
                                           team_message("m2", Author::user(std::nullopt), "bbbbbbbbbb"),
                                           team_message("m3", Author::user(std::nullopt), "cccccccccc"),
                                           team_message("m4", Author::user(std::nullopt), "dddddddddd")};
  // A lookup that knows no message, so no reply quotes appear.
  const ReplyLookup none = [](const MessageId&) -> const MessageRecord* { return nullptr; };
  const std::string whole = "[You]\naaaaaaaaaa\n\n[You]\nbbbbbbbbbb\n\n[You]\ncccccccccc\n\n[You]\ndddddddddd";
  const std::string last_two = "…(earlier messages omitted)\n\n[You]\ncccccccccc\n\n[You]\ndddddddddd";
  const std::string last_one = "…(earlier messages omitted)\n\n[You]\ndddddddddd";
  struct Case {
    std::size_t budget;
    std::string want;
  };
  // The whole rendering trims to 4×18−2 = 70, so 70 fits. At 69 the trim pass counts the marker's
  // 31 bytes plus 18 per kept message: two need 67, three would need 85, and at 66 only one fits.
  const Case cases[] = {
      {70, whole},  // fits exactly once trailing white space is gone
      {10'000, whole},
      {69, last_two},
      {67, last_two},  // 31 + 18 + 18 bytes
      {66, last_one},
      // The newest message is kept whole even alone over the budget.
      {0, last_one},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_transcript_with(four, c.budget, none), c.want) << c.budget;

  // An empty list renders as "" even at budget zero, with no marker.
  EXPECT_EQ(bounded_transcript_with({}, 0, none), "");
  // A lone message over budget still gets the marker, though nothing earlier was dropped.
  EXPECT_EQ(bounded_transcript_with(std::span(four).first(1), 5, none),
            "…(earlier messages omitted)\n\n[You]\naaaaaaaaaa");
}

// The whole-transcript check measures characters: twenty two-byte "é" make 26 characters but 46
// bytes. A budget of 26 therefore passes untouched, while 25 falls to the trim path, which keeps
// the lone message behind kOmittedMarker.
TEST(BoundedTranscript, FitTestCountsCharactersAndTrimCountsBytes) {
  std::string body;
  for (int k = 0; k < 20; ++k) body += "é";
  const std::vector<MessageRecord> one = {team_message("m1", Author::user(std::nullopt), body)};
  const std::string rendered = "[You]\n" + body;  // 26 characters, 46 bytes
  // Left empty; no message here sets reply_to_id.
  const ReplyLookup none;
  EXPECT_EQ(bounded_transcript_with(one, 26, none), rendered);
  EXPECT_EQ(bounded_transcript_with(one, 25, none), std::string(kOmittedMarker) + rendered);
}

// Replies are quoted only when the lookup returns the target. m2 quotes Bob's "Done.", while m3
// points at an id the lookup lacks and renders with no quote line.
TEST(BoundedTranscript, QuotesRepliesTheLookupKnows) {
  std::vector<MessageRecord> messages = {team_message("m1", Author::agent(AgentId("bob"), "Bob"), "Done."),
                                         team_message("m2", Author::user(std::nullopt), "Thanks"),
                                         team_message("m3", Author::user(std::nullopt), "And this?")};
  messages[1].reply_to_id = MessageId("m1");
  messages[2].reply_to_id = MessageId("gone");
  std::map<std::string, const MessageRecord*> by_id;
  // The map holds pointers into messages, so the vector must not grow or be reassigned while
  // lookup is in use.
  for (const MessageRecord& m : messages) by_id[m.id.str()] = &m;
  const ReplyLookup lookup = [&](const MessageId& id) -> const MessageRecord* {
    auto it = by_id.find(id.str());
    return it == by_id.end() ? nullptr : it->second;
  };
  EXPECT_EQ(bounded_transcript_with(messages, 8000, lookup),
            "[Bob]\nDone.\n\n[You]\n> [Bob] Done.\nThanks\n\n[You]\nAnd this?");
}

}  // namespace
}  // namespace jov::core::team
