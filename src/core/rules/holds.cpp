/*
 * Reads hold and release directives out of a message in three stages. `mask_quoted_and_code`
 * rewrites the text line by line, `scan` and `tokens` cut the masked text into lower-cased words
 * and mentions, and `stop_word_placement`, `addresses_everyone` and `is_bare_resume` judge those
 * tokens. `classify_hold_directive` combines these judgments into a directive, and
 * `apply_hold_directive` turns a directive into a new hold table. The only thing shared between
 * calls is the ICU case map, which is built once on first use and only read after that.
 */
#include "core/rules/holds.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/text.h"
#include "core/rules/team.h"

namespace jov::core::directives {

namespace {

using team::TextChar;

// Words that can start a hold. Whether one counts is decided in `stop_word_placement` with the two
// lists below.
constexpr std::array<std::string_view, 3> kStopWords = {"stop", "halt", "pause"};
// A stop word followed by one of these, and then by a word that is neither a mention nor in
// `kWorkWords`, is not counted. So "stop the bleeding" is skipped, while "stop the work" and "stop
// the @bob" count.
constexpr std::array<std::string_view, 14> kDeterminers = {"a",   "an",   "my",   "the",  "our",   "his",   "her",
                                                           "its", "this", "that", "your", "these", "those", "their"};
constexpr std::array<std::string_view, 11> kWorkWords = {"now",  "right", "reply", "please", "immediately", "asap",
                                                         "work", "task",  "turn",  "job",    "run"};
// `is_bare_resume` releases everyone when the first token is one of these and every later token is
// in `kCourtesyWords`. "resume please" qualifies this way.
constexpr std::array<std::string_view, 3> kResumeWords = {"resume", "retome", "retomar"};
constexpr std::array<std::string_view, 6> kCourtesyWords = {"all", "por", "todos", "favor", "please", "everyone"};

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::ranges::find(words, word) != words.end();
}

// Characters of a word run. "." is not one, so "stop." yields the word "stop".
bool is_word_char(char32_t c) { return team::is_alphanumeric(c) || c == U'-' || c == U'_'; }
// A mention also runs through ".", so "@bob." is scanned as "@bob." with its dot.
bool is_mention_char(char32_t c) { return is_word_char(c) || c == U'.'; }

// The root-locale case map; lower-casing through a const map is safe from
// any thread. Null when ICU could not build it.
const UCaseMap* root_case_map() {
  // A function-local static, so it is built once, and its initialization is thread-safe by the
  // language rules. The empty locale name selects the root locale. On failure the pointer is null
  // and the deleter is never called.
  static const std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) m = nullptr;
    return std::unique_ptr<UCaseMap, decltype(&ucasemap_close)>(m, &ucasemap_close);
  }();
  return map.get();
}

// Unicode lower case (root locale, context-sensitive final sigma included);
// ASCII lower case should ICU fail.
std::string unicode_lower(std::string_view s) {
  const UCaseMap* map = root_case_map();
  // Falls back to ASCII lower case when there is no map. It also does so for inputs so long that
  // their length or the grown output size might not fit the int32_t lengths ICU takes.
  if (map == nullptr || s.size() > static_cast<std::size_t>(INT32_MAX / 4)) return base::ascii_lowercase(s);
  const auto length = static_cast<int32_t>(s.size());
  UErrorCode status = U_ZERO_ERROR;
  // Lower-casing can need more bytes than the input, so the first try has eight spare bytes. When
  // that is not enough, ICU reports U_BUFFER_OVERFLOW_ERROR with the exact length, and the second
  // call fills a buffer of that size.
  std::string out(s.size() + 8, '\0');
  int32_t needed = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), s.data(), length, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(needed), '\0');
    needed = ucasemap_utf8ToLower(map, out.data(), needed, s.data(), length, &status);
  }
  if (U_FAILURE(status)) return base::ascii_lowercase(s);
  // `needed` is the real output length, so the slack of the first buffer is cut off here.
  out.resize(static_cast<std::size_t>(needed));
  return out;
}

// The text after its leading white space.
std::string_view skip_leading_space(std::string_view line) {
  for (const TextChar& c : team::split_chars(line)) {
    if (!team::is_white_space(c.value)) return line.substr(c.begin);
  }
  // An empty line, or one that is all white space, yields an empty view.
  return {};
}

// The end of the run of characters from `from` that pass `pred`.
template <class Pred>
std::size_t run_end(const std::vector<TextChar>& chars, std::size_t from, Pred pred) {
  while (from < chars.size() && pred(chars[from].value)) ++from;
  return from;
}

// Byte offset of character i of `chars` in a text of `size` bytes.
std::size_t offset(const std::vector<TextChar>& chars, std::size_t i, std::size_t size) {
  // An index past the last character maps to the text's end, so a run reaching the end of the text
  // takes the rest of it.
  return i < chars.size() ? chars[i].begin : size;
}

// Mentions and words in order, not yet lower-cased; `words` false keeps
// only the mentions.
std::vector<std::string_view> scan(std::string_view text, bool words) {
  const std::vector<TextChar> chars = team::split_chars(text);
  std::vector<std::string_view> found;
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i].value;
    // A mention keeps its "@". A lone "@", or one before a non-mention character, is stepped over
    // as a single character.
    if (c == U'@' && i + 1 < chars.size() && is_mention_char(chars[i + 1].value)) {
      const std::size_t end = run_end(chars, i + 1, is_mention_char);
      found.push_back(text.substr(chars[i].begin, offset(chars, end, text.size()) - chars[i].begin));
      i = end;
    } else if (words && is_word_char(c)) {
      const std::size_t end = run_end(chars, i, is_word_char);
      found.push_back(text.substr(chars[i].begin, offset(chars, end, text.size()) - chars[i].begin));
      i = end;
    } else {
      ++i;
    }
  }
  return found;
}

bool begins_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether "@" + `word` (any case) stands at character i, not inside or
// before a longer word.
bool everyone_word_at(std::string_view text, const std::vector<TextChar>& chars, std::size_t i, std::string_view word) {
  const std::size_t n = team::split_chars(word).size();
  // `n` counts characters, not bytes, so the "@" must be followed by at least `n` whole characters
  // for a match.
  if (chars[i].value != U'@' || n == 0 || i + 1 + n > chars.size()) return false;
  const std::size_t from = chars[i + 1].begin;
  const std::string_view following = text.substr(from, offset(chars, i + 1 + n, text.size()) - from);
  // The text is lower-cased before comparing, so "@ALL" and "@Everyone" match.
  if (unicode_lower(following) != word) return false;
  // A letter, digit, "_" or "-" just before the "@" rejects it ("x@all"), and one right after the
  // word rejects a longer word ("@allies"). A "." on either side does not, so "@all." matches.
  if (i > 0) {
    const char32_t before = chars[i - 1].value;
    if (team::is_alphanumeric(before) || before == U'_' || before == U'-') return false;
  }
  if (i + 1 + n < chars.size()) {
    const char32_t after = chars[i + 1 + n].value;
    if (team::is_alphanumeric(after) || after == U'-' || after == U'_') return false;
  }
  return true;
}

// Tokens include mentions, so "resume @bob" fails here because "@bob" is no courtesy word.
bool is_bare_resume(const std::vector<std::string>& words) {
  if (words.empty() || !is_one_of(words.front(), kResumeWords)) return false;
  return std::all_of(words.begin() + 1, words.end(),
                     [](const std::string& w) { return is_one_of(std::string_view(w), kCourtesyWords); });
}

}  // namespace

std::string mentions_only(std::string_view text) {
  const std::vector<std::string_view> mentions = scan(text, false);
  // An empty passage and one without mentions both become the single word "quoted". That word is
  // later scanned as a token, so a masked passage still takes up a token position between a stop
  // word and a mention.
  if (mentions.empty()) return "quoted";
  std::string out;
  for (std::size_t k = 0; k < mentions.size(); ++k) {
    if (k > 0) out += ' ';
    out += mentions[k];
  }
  return out;
}

std::optional<std::string> fence_marker(std::string_view line) {
  const std::string_view rest = skip_leading_space(line);
  const std::size_t length = rest.find_first_not_of("`~");
  // `find_first_not_of` returns npos when the whole rest is markers, and substr then takes all of
  // it. The marker is the exact run, e.g. "````" from "````js".
  const std::string_view marker = rest.substr(0, length);
  if (marker.size() < 3) return std::nullopt;
  return std::string(marker);
}

std::string mask_inline(std::string_view line) {
  const std::vector<TextChar> chars = team::split_chars(line);
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i].value;
    bool (*closes)(char32_t) = nullptr;
    // Each opener picks its closer. A typographic opening quote closes only at the typographic
    // closing one. An ASCII or typographic closing quote closes at either of those two. A backtick
    // closes only at a backtick.
    if (c == U'\u201C') {
      closes = [](char32_t x) { return x == U'\u201D'; };
    } else if (c == U'"' || c == U'\u201D') {
      closes = [](char32_t x) { return x == U'"' || x == U'\u201D'; };
    } else if (c == U'`') {
      closes = [](char32_t x) { return x == U'`'; };
    }
    if (closes == nullptr) {
      out += line.substr(chars[i].begin, chars[i].end - chars[i].begin);
      ++i;
      continue;
    }
    // An unclosed span leaves `close` at the character count, whose offset is the line's end. `i`
    // then passes the end and the loop stops.
    std::size_t close = i + 1;
    while (close < chars.size() && !closes(chars[close].value)) ++close;
    const std::size_t inner_begin = chars[i].end;
    // The delimiters are left out: `say "stop" @bob` becomes `say quoted @bob`.
    out += mentions_only(line.substr(inner_begin, offset(chars, close, line.size()) - inner_begin));
    i = close + 1;
  }
  return out;
}

std::string mask_quoted_and_code(std::string_view text) {
  std::optional<std::string> fence;
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    const std::string_view line = text.substr(start, newline == std::string_view::npos ? text.npos : newline - start);
    if (fence) {
      // A closing line must begin with the whole opening marker after leading white space. A fence
      // opened by "````" is not closed by "```", but it is closed by "`````". Both fence lines add
      // nothing except their newline, so the masked text keeps its line count. A fence that never
      // closes masks every remaining line.
      if (begins_with(skip_leading_space(line), *fence)) {
        fence.reset();
      } else {
        out += mentions_only(line);
      }
    } else if (std::optional<std::string> marker = fence_marker(line)) {
      fence = std::move(marker);
    } else if (begins_with(skip_leading_space(line), ">")) {
      out += mentions_only(line);
    } else {
      out += mask_inline(line);
    }
    // The last segment has no newline after it, so none is added. Text ending in "\n" gets an
    // empty final line.
    if (newline == std::string_view::npos) break;
    out += '\n';
    start = newline + 1;
  }
  return out;
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view t : scan(text, true)) out.push_back(unicode_lower(t));
  return out;
}

StopWordPlacement stop_word_placement(std::string_view text) {
  const std::vector<std::string> words = tokens(mask_quoted_and_code(text));
  std::vector<std::size_t> mentions;
  std::vector<std::size_t> stops;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (begins_with(words[k], "@")) mentions.push_back(k);
    if (!is_one_of(std::string_view(words[k]), kStopWords)) continue;
    // `two_follow` needs two tokens after the stop word, so "stop the" at the very end still
    // counts.
    const bool two_follow = k + 2 < words.size();
    const bool not_counted = two_follow && is_one_of(std::string_view(words[k + 1]), kDeterminers) &&
                             !begins_with(words[k + 2], "@") && !is_one_of(std::string_view(words[k + 2]), kWorkWords);
    if (!not_counted) stops.push_back(k);
  }
  if (stops.empty()) return StopWordPlacement::absent;
  for (std::size_t s : stops) {
    for (std::size_t m : mentions) {
      // Distance is measured in tokens. In "@bob please stop" the stop word is two tokens from the
      // mention, so it holds. In "@bob finish this and then stop" it is five away, so the
      // directive is empty.
      if ((s > m ? s - m : m - s) <= 2) return StopWordPlacement::near_mention;
    }
  }
  return StopWordPlacement::away_from_mentions;
}

bool addresses_everyone(std::string_view text) {
  const std::string masked = mask_quoted_and_code(text);
  const std::vector<TextChar> chars = team::split_chars(masked);
  // Mentions survive masking, so "@all" inside quotes or code still addresses everyone.
  for (std::string_view word : {std::string_view("everyone"), std::string_view("all")}) {
    for (std::size_t i = 0; i < chars.size(); ++i) {
      if (everyone_word_at(masked, chars, i, word)) return true;
    }
  }
  return false;
}

HoldDirective classify_hold_directive(std::string_view text, std::span<const AgentId> addressed) {
  HoldDirective d;
  switch (stop_word_placement(text)) {
    case StopWordPlacement::near_mention:
      // `addressed` is copied unfiltered, and `apply_hold_directive` drops ids that are not
      // members.
      d.hold.assign(addressed.begin(), addressed.end());
      d.hold_all = addresses_everyone(text);
      break;
    // A counted stop word far from every mention yields the empty directive.
    case StopWordPlacement::away_from_mentions:
      break;
    case StopWordPlacement::absent:
      d.release.assign(addressed.begin(), addressed.end());
      // `is_bare_resume` works on tokens, so the message is masked and tokenized again here.
      d.release_all = addresses_everyone(text) || is_bare_resume(tokens(mask_quoted_and_code(text)));
      break;
  }
  return d;
}

HoldChange apply_hold_directive(const HoldTable& current, const HoldDirective& directive,
                                std::span<const AgentId> members, std::uint64_t now_ms) {
  HoldChange change;
  // Release-all empties the table. Every current entry is listed as released, and `holds` stays
  // default-empty. Any holds in the directive are ignored.
  if (directive.release_all) {
    for (const auto& [id, at_ms] : current) change.released.push_back(id);
    return change;
  }
  change.holds = current;
  const auto is_member = [&](const AgentId& id) { return std::ranges::find(members, id) != members.end(); };
  const auto hold_one = [&](const AgentId& id) {
    // emplace leaves an existing entry alone, so an already held member keeps its first instant
    // and is not listed in `held`.
    if (change.holds.emplace(id, now_ms).second) change.held.push_back(id);
  };
  if (directive.hold_all) {
    // Holds every member in member order.
    for (const AgentId& id : members) hold_one(id);
  } else {
    for (const AgentId& id : directive.hold) {
      if (is_member(id)) hold_one(id);
    }
  }
  // Releases run after the holds, and erase acts on the table whether or not the id is a member.
  for (const AgentId& id : directive.release) {
    if (change.holds.erase(id) > 0) change.released.push_back(id);
  }
  return change;
}

}  // namespace jov::core::directives
