// The mention reader reads a text in one pass over its bytes. These tests
// hold it to the reading over the text's list of characters (`split_chars`),
// which is kept here as the reference: for every text both must find the
// same agents, ambiguous names, remote and unknown tokens, in the same order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/rules/team.h"

namespace jov::core::team {
namespace {

// The reading over a list of characters, one character at a time.
class ReferenceReader {
 public:
  ReferenceReader(std::string_view text, std::span<const MentionCandidate> candidates,
                  std::span<const AgentId> explicit_mentions)
      : text_(text), chars_(split_chars(text)), candidates_(candidates), explicit_(explicit_mentions) {
    for (const MentionCandidate& c : candidates) name_lengths_.push_back(split_chars(c.name).size());
  }

  MentionTargets read() {
    std::size_t i = 0;
    while (i < chars_.size()) i = step(i);
    return std::move(out_);
  }

 private:
  static bool token_char(char32_t c) { return is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_'; }
  bool exists(std::size_t i) const { return i < chars_.size(); }
  char32_t at(std::size_t i) const { return chars_[i].value; }
  std::size_t offset(std::size_t i) const { return i < chars_.size() ? chars_[i].begin : text_.size(); }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(offset(from), offset(to) - offset(from));
  }
  std::size_t run(std::size_t from) const {
    while (exists(from) && token_char(at(from))) ++from;
    return from;
  }

  std::size_t step(std::size_t i) {
    if (at(i) != U'@') return i + 1;
    if (i > 0) {
      const char32_t before = at(i - 1);
      if (is_alphanumeric(before) || before == U'+' || before == U'-' || before == U'.' || before == U'_') {
        return i + 1;
      }
    }
    if (matches_all(i)) {
      out_.all = true;
      return i + 4;
    }
    if (const std::optional<std::size_t> winner = longest(i)) {
      const std::size_t end = i + 1 + name_lengths_[*winner];
      if (const std::optional<std::size_t> host_end = host(end)) {
        out_.remote.push_back(fmt::format("{}@{}", candidates_[*winner].name, slice(end + 1, *host_end)));
        return *host_end;
      }
      apply(*winner);
      return end;
    }
    const std::size_t token_end = run(i + 1);
    if (token_end == i + 1) return i + 1;
    const std::string_view token = slice(i + 1, token_end);
    if (const std::optional<std::size_t> host_end = host(token_end)) {
      out_.remote.push_back(fmt::format("{}@{}", token, slice(token_end + 1, *host_end)));
      return *host_end;
    }
    out_.unknown.emplace_back(token);
    return token_end;
  }

  bool matches_all(std::size_t i) const {
    if (!exists(i + 3)) return false;
    for (std::size_t k = 0; k < 3; ++k) {
      const char32_t c = at(i + 1 + k);
      if (c >= 0x80 || base::ascii_lower(static_cast<char>(c)) != "all"[k]) return false;
    }
    if (!exists(i + 4)) return true;
    const char32_t after = at(i + 4);
    return !(is_alphanumeric(after) || after == U'_' || after == U'-');
  }

  std::optional<std::size_t> longest(std::size_t i) const {
    std::optional<std::size_t> winner;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      const std::size_t n = name_lengths_[k];
      if (n == 0 || (winner && n <= name_lengths_[*winner])) continue;
      const std::size_t end = i + 1 + n;
      if (end > chars_.size()) continue;
      if (!base::ascii_iequals(slice(i + 1, end), candidates_[k].name)) continue;
      if (exists(end)) {
        const char32_t after = at(end);
        if (is_alphanumeric(after) || after == U'-' || after == U'_') continue;
      }
      winner = k;
    }
    return winner;
  }

  std::optional<std::size_t> host(std::size_t end) const {
    if (!exists(end) || at(end) != U'@') return std::nullopt;
    const std::size_t host_end = run(end + 1);
    if (host_end == end + 1) return std::nullopt;
    return host_end;
  }

  void apply(std::size_t winner) {
    const MentionCandidate& w = candidates_[winner];
    std::vector<std::size_t> same;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      if (base::ascii_iequals(candidates_[k].name, w.name)) same.push_back(k);
    }
    const auto push = [&](const AgentId& id) {
      if (std::ranges::find(out_.agents, id) == out_.agents.end()) out_.agents.push_back(id);
    };
    if (same.size() < 2) return push(w.agent_id);
    bool settled = false;
    for (std::size_t k : same) {
      if (std::ranges::find(explicit_, candidates_[k].agent_id) != explicit_.end()) {
        push(candidates_[k].agent_id);
        settled = true;
      }
    }
    if (settled) return;
    if (std::ranges::none_of(out_.ambiguous, [&](const std::string& n) { return base::ascii_iequals(n, w.name); })) {
      out_.ambiguous.push_back(w.name);
    }
  }

  std::string_view text_;
  std::vector<TextChar> chars_;
  std::span<const MentionCandidate> candidates_;
  std::span<const AgentId> explicit_;
  std::vector<std::size_t> name_lengths_;
  MentionTargets out_;
};

MentionTargets scan_reference(std::string_view text, std::span<const MentionCandidate> candidates,
                         std::span<const AgentId> explicit_mentions = {}) {
  return ReferenceReader(text, candidates, explicit_mentions).read();
}

std::string scan_describe(const MentionTargets& t) {
  std::string out;
  for (const AgentId& id : t.agents) out += "agent " + id.str() + ";";
  for (const std::string& s : t.ambiguous) out += "ambiguous " + s + ";";
  for (const std::string& s : t.remote) out += "remote " + s + ";";
  out += fmt::format("{} remote;", t.remote_count);
  for (const std::string& s : t.unknown) out += "unknown " + s + ";";
  out += fmt::format("{} unknown;", t.unknown_count);
  if (t.all) out += "all;";
  return out;
}

// The reference's full lists as the reader keeps them: the first few texts
// and the counts.
MentionTargets scan_kept(MentionTargets t) {
  t.remote_count = t.remote.size();
  t.unknown_count = t.unknown.size();
  if (t.remote.size() > kMentionTextsKept) t.remote.resize(kMentionTextsKept);
  if (t.unknown.size() > kMentionTextsKept) t.unknown.resize(kMentionTextsKept);
  return t;
}

std::string scan_joined(const MentionTargets& full) {
  std::string out;
  for (const std::string& s : full.remote) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// Names of every shape: ASCII, several words, non-ASCII letters, CJK, a
// supplementary-plane letter, punctuation inside, ill-formed bytes (a cut
// sequence and a stray continuation byte), one shared by two agents, and a
// name that is a prefix of another.
const std::vector<MentionCandidate> kScanCandidates = {
    {AgentId("alice"), "alice"},     {AgentId("bob"), "Bob"},         {AgentId("bobsmith"), "Bob Smith"},
    {AgentId("dana1"), "Dana"},      {AgentId("dana2"), "dana"},      {AgentId("jose"), "José"},
    {AgentId("lilei"), "李雷"},      {AgentId("goth"), "\xF0\x90\x8C\xB0x"},  // U+10330 GOTHIC LETTER AHSA
    {AgentId("rx"), "R2-D2"},        {AgentId("cut"), "e\xE2\x82"},   {AgentId("stray"), "\x80z"},
    {AgentId("nameless"), ""},       {AgentId("ann"), "Ann"},         {AgentId("annmarie"), "Ann-Marie"},
};

TEST(MentionScan, GivesTheCharacterReadingsResults) {
  const std::vector<std::string> texts = {
      // ASCII, mentions at the start, in the middle and at the end.
      "@alice", "@alice hi", "hi @alice", "hi @ALICE", "@alice@", "@alice@h", "x@alice", "@", "@@", "@@alice@@",
      "@all", "@ALL", "@al", "@alls", "@all-", "@all.", "@all@host", "@bob smith", "@Bob Smithers", "@bob,@alice",
      "@ann-marie @ann-", "@r2-d2", "@r2-d2x", "@dana", "@Dana @dana",
      // Punctuation before and after.
      "+@bob -@bob .@bob _@bob (@bob) [@bob] \"@bob\" '@bob' /@bob :@bob", "@bob. @bob, @bob! @bob? @bob; @bob-x",
      "@bob_ @bob+ @bob= @bob/ @bob\n@alice\t@dana\r\n", "a@b.c d@e f@@g @x.y.z @-.- @._",
      // Multi-byte UTF-8: letters and digits before the "@", after a name, as names.
      "é@bob", "ß@bob", "李@bob", "²@bob", "—@bob", "\xC2\xA0@bob", "@bob²", "@bobé", "@bob—", "@bob\xC2\xA0",
      "@José", "@josé", "@JOSÉ", "@José!", "@Joséx", "@李雷", "@李雷，", "@李雷你", "@\xF0\x90\x8C\xB0x",
      "@\xF0\x90\x8C\xB0X!", "\xF0\x90\x8C\xB0@bob", "@\xF0\x9F\x98\x80 @bob\xF0\x9F\x98\x80",
      // Invalid UTF-8 before, inside and after mentions.
      "\xFF@bob", "\x80@bob", "\xE2\x82@bob", "\xC3@bob", "é\x80@bob", "\xF0\x90\x8C@bob", "@bob\xFF", "@bob\xE2\x82",
      "@e\xE2\x82", "@e\xE2\x82\xAC", "@E\xE2\x82 ", "@e\xE2\x82@h", "@\x80z", "@\x80\x80z", "@\x80Z.", "@\xFF\xFE",
      "@alice\xff @\xff\xfe", "\xED\xA0\x80@bob", "\xC0\x80@bob", "@bob\xED\xA0\x80",
      // Remote forms.
      "@bob@example.com", "@BOB@host-1 hi", "@carol@h.x @x@y", "@x@", "@x@@y", "@all@x", "@李雷@主机",
      // More remote mentions and unknown tokens than are kept as text.
      "@a @b @c @d @e @f @alice @g", "@x@1 @bob@2 @x@3 @x@4 @Bob@5 @x@6 @nobody",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(scan_describe(resolve_targets(text, kScanCandidates, {})),
              scan_describe(scan_kept(scan_reference(text, kScanCandidates))))
        << base::quoted(text);
    const std::vector<AgentId> explicit_mentions = {AgentId("dana1")};
    EXPECT_EQ(scan_describe(resolve_targets(text, kScanCandidates, explicit_mentions)),
              scan_describe(scan_kept(scan_reference(text, kScanCandidates, explicit_mentions))))
        << base::quoted(text);
    EXPECT_EQ(joined_remote_mentions(text, kScanCandidates), scan_joined(scan_reference(text, kScanCandidates)))
        << base::quoted(text);
  }
}

TEST(MentionScan, AgreesOnTextsMadeOfMentionPieces) {
  // Texts strung together from the pieces the grammar turns on, many
  // thousands of them, each read both ways.
  const std::vector<std::string> pieces = {
      "@",  "@",       "@all", "alice", "Bob", " Smith", "dana", "José",   "李雷", "\xF0\x90\x8C\xB0x",
      "R2", "-D2",     " ",    ".",     "-",   "_",      "+",    ",",      "é",    "²",
      "x",  "\xFF",    "\x80", "\xE2",  "\x82", "\xC3",  "e",    "Ann",    "-Marie", "\n",
      "z",  "\xC2\xA0", "@host", "。",
  };
  std::mt19937 random(20261214);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<std::size_t> length(1, 20);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (std::size_t n = length(random); n > 0; --n) text += pieces[piece(random)];
    const MentionTargets full = scan_reference(text, kScanCandidates);
    ASSERT_EQ(scan_describe(resolve_targets(text, kScanCandidates, {})), scan_describe(scan_kept(full)))
        << base::quoted(text);
    ASSERT_EQ(joined_remote_mentions(text, kScanCandidates), scan_joined(full)) << base::quoted(text);
  }
}

TEST(TrimEnd, GivesTheCharacterReadingsResult) {
  // What reading the characters forwards gives: up to the end of the last
  // character that is no white space.
  const auto forwards = [](std::string_view text) {
    std::size_t end = 0;
    for (const TextChar& c : split_chars(text)) {
      if (!is_white_space(c.value)) end = c.end;
    }
    return text.substr(0, end);
  };
  const std::vector<std::string> texts = {
      "",          " ",          "a",           "a ",           "a \n\t ",        " a",        "é\xC2\xA0",
      "李\xE3\x80\x80", "x\xE2\x80\xA8\n", "\xFF ",   "\x80\xC2\xA0", "\xE2\x82 ",      "\xC2 ",     "a\xE3\x80",
      "\xE3\x80\x80", "\xF0\x9F\x98\x80 ", "\xA0",  "\xC2\xC2\xA0", "\xE2\x80\x80\xA0", "\x85\xC2\x85",
  };
  for (const std::string& text : texts) EXPECT_EQ(trim_end(text), forwards(text)) << base::quoted(text);
}

}  // namespace
}  // namespace jov::core::team
