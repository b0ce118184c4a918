/*
 * Tests the hold-directive rules, from reading a message's text to changing who is held. Quotes,
 * code and blockquotes are masked, the rest is split into lower-cased tokens, and the stop word's
 * placement relative to mentions is judged. Together with any "@all"/"@everyone" address, that
 * placement classifies the message into hold and release sets for the addressed agents. Applying
 * that directive to a hold table, given the member list and an instant, yields the new table and
 * who was newly held or released. Small helpers render each result as a string so every case is a
 * one-line comparison.
 */
#include "core/rules/holds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace jov::core::directives {
namespace {

// Keeps order and duplicates; the apply cases rely on duplicates to show they are listed once.
std::vector<AgentId> holds_ids(std::initializer_list<const char*> list) {
  std::vector<AgentId> out;
  for (const char* s : list) out.emplace_back(s);
  return out;
}

std::string holds_join_ids(const std::vector<AgentId>& list) {
  std::string out;
  for (const AgentId& id : list) out += (out.empty() ? "" : ",") + id.str();
  return out;
}

// Joins with "|", so an empty token list renders as the empty string.
std::string holds_join_texts(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : "|") + s;
  return out;
}

// Covers all three placements; the "?" after the switch only appears for a value outside the
// enumerators.
std::string holds_describe(StopWordPlacement p) {
  switch (p) {
    case StopWordPlacement::near_mention:
      return "near";
    case StopWordPlacement::away_from_mentions:
      return "away";
    case StopWordPlacement::absent:
      return "absent";
  }
  return "?";
}

// "hold=..;all;release=..;all" with empty parts left out; "-" when empty.
std::string holds_describe(const HoldDirective& d) {
  // Parts appear in the fixed order hold, hold_all, release, release_all, and the expected strings
  // below depend on that order.
  std::string out;
  if (!d.hold.empty()) out += "hold=" + holds_join_ids(d.hold) + ";";
  if (d.hold_all) out += "hold_all;";
  if (!d.release.empty()) out += "release=" + holds_join_ids(d.release) + ";";
  if (d.release_all) out += "release_all;";
  return out.empty() ? "-" : out;
}

std::string holds_describe(const HoldTable& table) {
  std::string out;
  // Entries appear in the table's own iteration order as "id:instant", which the expected strings
  // in ApplyHoldDirective depend on.
  for (const auto& [id, at] : table) out += (out.empty() ? "" : ",") + id.str() + ":" + std::to_string(at);
  return out;
}

TEST(Directives, MentionsOnly) {
  // Mentions come out space separated, keeping inner dots and hyphens but dropping trailing
  // punctuation. A bare "@" yields nothing, and "a@b_c" still yields "@b_c". A text with no
  // mention becomes the word "quoted".
  const std::pair<std::string, std::string> cases[] = {
      {"", "quoted"},        {"stop now", "quoted"},
      {"@bob stop", "@bob"}, {"ping @bob.smith, @ann-2 and a@b_c", "@bob.smith @ann-2 @b_c"},
      {"@ @, @", "quoted"},  {"@José and @李雷!", "@José @李雷"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mentions_only(text), want) << text;
}

TEST(Directives, FenceMarker) {
  // A fence needs at least three markers after leading white space, including non-ASCII white
  // space. Anything after the markers, such as "python", is dropped. Text before them, or only two
  // markers, means no fence.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"```", "```"},       {"  ~~~python", "~~~"}, {"`~`x", "`~`"},    {"\u3000````", "````"},
      {"``", std::nullopt}, {"x```", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(fence_marker(line), want) << line;
}

TEST(Directives, MaskInline) {
  // A quoted or back-ticked span is replaced by the mentions inside it, or by "quoted". A straight
  // opening quote can be closed by a curly closing one, but not the other way round. An unclosed
  // quote masks to the end of the line. An apostrophe opens nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"say \"stop\" now", "say quoted now"},
      {"say \u201cstop @bob\u201d now", "say @bob now"},
      {"a \u201db\u201d c", "a quoted c"},
      {"x \u201ca\" b\u201d y", "x quoted y"},  // a curly opening quote closes only with a curly closing one
      {"x \"a\u201d b", "x quoted b"},
      {"run `stop` now", "run quoted now"},
      {"open \"stop @bob", "open @bob"},
      {"``", "quoted"},
      {"it\u2019s fine", "it\u2019s fine"},
      {"no quotes", "no quotes"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(mask_inline(line), want) << line;
}

TEST(Directives, MaskQuotedAndCode) {
  // Fence lines become empty lines, and each line inside a fence becomes its mentions-only form.
  // An unclosed fence runs to the end, so the trailing empty line also becomes "quoted". A fence
  // closes only with the same character at least as long ("~~~" cannot close "~~~~", while "
  // ~~~~~" can). Blockquote lines are masked even when indented.
  const std::pair<std::string, std::string> cases[] = {
      {"hi\n```\nstop @bob\n```\nok", "hi\n\n@bob\n\nok"},
      {"```\nstop\n", "\nquoted\nquoted"},
      {"~~~~\n~~~\nstop\n ~~~~~\nafter", "\nquoted\nquoted\n\nafter"},
      {"```js\n~~~\n```", "\nquoted\n"},
      {"> stop @bob\n  > stop\nstop", "@bob\nquoted\nstop"},
      {"a \"stop\"\nb", "a quoted\nb"},
      {"\n", "\n"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mask_quoted_and_code(text), want) << text;
}

TEST(Directives, Tokens) {
  // Text is lower-cased with full Unicode rules and split at anything but letters, digits, "-" and
  // "_". "@" starts a new token only in front of a name, so "x@y" gives "x" and "@y" while a lone
  // "@" is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"STOP @Bob.Smith now!", "stop|@bob.smith|now"},
      {"non-stop stopping", "non-stop|stopping"},
      {"a.b", "a|b"},
      {"@ x", "x"},
      {"x@y", "x|@y"},
      {"3\u00b2 _a-b_", "3\u00b2|_a-b_"},
      // Unicode lower case, not just A-Z.
      {"ÉTÉ Straße", "été|straße"},
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(holds_join_texts(tokens(text)), want) << text;
}

TEST(Directives, StopWordPlacement) {
  // "near" means a stop, halt or pause word sits beside a mention, possibly with "please", "the",
  // "a" or a trailing object such as "it" or "your turn". "away" means a stop word with no mention
  // close enough. "absent" covers masked stop words, non-whole words like "stopping", and "stop
  // the build". Masking keeps "@all" from inside quotes, so the case "\"@all please\" stop" counts
  // as near.
  const std::pair<std::string, std::string> cases[] = {
      {"@bob stop", "near"},
      {"stop @bob", "near"},
      {"stop @bob.", "near"},
      {"HALT @bob", "near"},
      {"@bob PAUSE", "near"},
      {"@bob please stop", "near"},
      {"@bob can you stop", "away"},
      {"@bob can you please stop working on that", "away"},
      {"stop", "away"},
      {"please stop", "away"},
      {"@bob stop the build", "absent"},
      {"@bob stop the work now", "near"},
      {"@bob stop your turn", "near"},
      {"@bob stop it", "near"},
      {"stop the @bob", "near"},
      {"stop a @bob", "near"},
      {"@bob stop the", "near"},
      {"@bob non-stop", "absent"},
      {"@bob stopping", "absent"},
      {"@bob \"stop\"", "absent"},
      {"@bob `stop`", "absent"},
      {"@bob \u201cstop\u201d", "absent"},
      {"@bob\n```\nstop\n```", "absent"},
      {"> stop\n@bob", "absent"},
      {"\"@all please\" stop", "near"},
      {"STOP @José", "near"},
      {"", "absent"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(holds_describe(stop_word_placement(text)), want) << text;
}

TEST(Directives, AddressesEveryone) {
  // Matches "@all" or "@everyone" in any case, even inside quotes, code or blockquotes. A letter,
  // digit, "_" or "-" directly before or after refuses the match, while "." , "(" or "!" around it
  // are fine.
  const std::pair<std::string, bool> cases[] = {
      {"@all", true},           {"@ALL!", true},       {"hey @Everyone", true}, {"@all.", true},
      {".@all", true},          {"(@all)", true},      {"\"@all\"", true},      {"`@everyone`", true},
      {"```\n@all\n```", true}, {"> @all", true},      {"x@all", false},        {"_@all", false},
      {"-@all", false},         {"é@all", false},      {"@all-hands", false},   {"@allison", false},
      {"@all_", false},         {"@everyone2", false}, {"@al", false},          {"@", false},
      {"all of you", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(addresses_everyone(text), want) << text;
}

TEST(Directives, ClassifyHoldDirective) {
  struct Case {
    std::string text;
    std::vector<AgentId> addressed;
    std::string want;
  };
  // A near stop holds the addressed agents, plus hold_all for "@all"; an away stop does nothing.
  // Mentions without a stop release the addressed agents. A text that opens with "resume" (or
  // "retomar"/"retome") and has no mentions releases everyone, but not after "please", before
  // "work", or inside code. A fenced "stop @bob" keeps only the mention and so releases bob.
  const std::vector<Case> cases = {
      {"@bob stop", holds_ids({"bob"}), "hold=bob;"},
      {"stop @bob", holds_ids({"bob"}), "hold=bob;"},
      {"STOP @all", holds_ids({"a", "b"}), "hold=a,b;hold_all;"},
      {"@everyone halt now", holds_ids({"a", "b"}), "hold=a,b;hold_all;"},
      {"\"@all please\" stop", holds_ids({"a", "b"}), "hold=a,b;hold_all;"},
      {"@bob can you please stop working on that", holds_ids({"bob"}), "-"},
      {"stop", {}, "-"},
      {"@bob stop the build", holds_ids({"bob"}), "release=bob;"},
      {"@bob go on", holds_ids({"bob"}), "release=bob;"},
      {"\"stop\" @bob", holds_ids({"bob"}), "release=bob;"},
      {"@all thanks", holds_ids({"a", "b"}), "release=a,b;release_all;"},
      {"resume", {}, "release_all;"},
      {"Resume please", {}, "release_all;"},
      {"retomar todos por favor", {}, "release_all;"},
      {"RETOME, por favor!", {}, "release_all;"},
      {"resume @bob", holds_ids({"bob"}), "release=bob;"},
      {"please resume", {}, "-"},
      {"resume work", {}, "-"},
      {"`resume`", {}, "-"},
      {"```\nstop @bob\n```", holds_ids({"bob"}), "release=bob;"},  // the fenced stop is no stop word
      {"```\nstop\n```", {}, "-"},
  };
  for (const Case& c : cases) {
    const HoldDirective d = classify_hold_directive(c.text, c.addressed);
    EXPECT_EQ(holds_describe(d), c.want) << c.text;
    // `empty()` must agree with the rendering: true exactly when no part was set.
    EXPECT_EQ(d.empty(), c.want == "-") << c.text;
  }
}

TEST(Directives, ApplyHoldDirective) {
  struct Case {
    std::string name;
    HoldTable current;
    HoldDirective directive;
    std::string want_held;
    std::string want_released;
    std::string want_table;
  };
  // Only these members can be newly held. "zed" appears in directives to show non-members are
  // skipped.
  const std::vector<AgentId> members = holds_ids({"bob", "carol", "dan"});
  // A member already held keeps its first instant and is not reported as newly held. hold_all adds
  // every member not yet held. Release reports each held agent once. release_all clears the whole
  // table, non-members included, and ignores the hold fields.
  const std::vector<Case> cases = {
      {"hold members only, first instant kept",
       {{AgentId("bob"), 5}},
       {holds_ids({"zed", "bob", "carol", "carol"}), false, {}, false},
       "carol",
       "",
       "bob:5,carol:100"},
      {"hold everyone",
       {{AgentId("carol"), 7}},
       {holds_ids({"zed"}), true, {}, false},
       "bob,dan",
       "",
       "bob:100,carol:7,dan:100"},
      {"release",
       {{AgentId("bob"), 5}, {AgentId("dan"), 6}},
       {{}, false, holds_ids({"zed", "dan", "dan"}), false},
       "",
       "dan",
       "bob:5"},
      {"release everyone ignores the rest",
       {{AgentId("bob"), 5}, {AgentId("zed"), 6}},
       {holds_ids({"carol"}), true, {}, true},
       "",
       "bob,zed",
       ""},
      {"release everyone with nobody held", {}, {{}, false, {}, true}, "", "", ""},
      {"nothing", {{AgentId("bob"), 5}}, {}, "", "", "bob:5"},
  };
  for (const Case& c : cases) {
    // 100 is the instant stored for each new hold, as in "carol:100".
    const HoldChange change = apply_hold_directive(c.current, c.directive, members, 100);
    EXPECT_EQ(holds_join_ids(change.held), c.want_held) << c.name;
    EXPECT_EQ(holds_join_ids(change.released), c.want_released) << c.name;
    EXPECT_EQ(holds_describe(change.holds), c.want_table) << c.name;
  }
}

}  // namespace
}  // namespace jov::core::directives
