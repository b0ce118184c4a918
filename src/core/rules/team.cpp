#include "core/rules/team.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/overloaded.h"
#include "base/text.h"
#include "core/rules/attachment_rules.h"
#include "core/rules/replies.h"

namespace jov::core::team {

namespace {

// The character whose bytes end at `end` (a character boundary of `text`)
// and where it begins; U+FFFD when its bytes are ill-formed. A well-formed
// character read backwards is the one a forward reading gives, since its
// lead byte always starts a character; an ill-formed one reads as U+FFFD
// either way. Looks at no more than the four bytes before `end`.
struct CharBefore {
  char32_t value = 0;
  std::size_t begin = 0;
};
CharBefore char_before(std::string_view text, std::size_t end) {
  if (const auto last = static_cast<unsigned char>(text[end - 1]); last < 0x80) return CharBefore{last, end - 1};
  const std::size_t from = end >= 4 ? end - 4 : 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data() + from);
  auto i = static_cast<std::int32_t>(end - from);
  UChar32 c;
  U8_PREV(bytes, 0, i, c);
  return CharBefore{c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), from + static_cast<std::size_t>(i)};
}

}  // namespace

std::vector<TextChar> split_chars(std::string_view text) {
  std::vector<TextChar> chars;
  std::size_t i = 0;
  while (i < text.size()) {
    const base::DecodedChar c = base::decode_char(text.substr(i));
    chars.push_back(TextChar{c.value, i, i + c.size});
    i += c.size;
  }
  return chars;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string_view trim_end(std::string_view text) {
  // Read backwards from the end: a well-formed white-space character read
  // backwards is the one a forward reading gives (its lead byte always
  // starts a character), and an ill-formed byte is no white space and ends
  // the trim either way. Only the trimmed tail is looked at.
  std::size_t end = text.size();
  while (end > 0) {
    const CharBefore c = char_before(text, end);
    if (!is_white_space(c.value)) break;
    end = c.begin;
  }
  return text.substr(0, end);
}

std::vector<AgentId> member_order(const ThreadRecord& thread) {
  std::vector<AgentId> order;
  if (thread.kind == ThreadKind::direct) {
    if (thread.direct_agent) order.push_back(*thread.direct_agent);
    return order;
  }
  std::vector<TeamMemberRecord> members = thread.members;
  std::stable_sort(members.begin(), members.end(),
                   [](const TeamMemberRecord& a, const TeamMemberRecord& b) { return a.position < b.position; });
  for (TeamMemberRecord& m : members) {
    if (!contains(order, m.agent_id)) order.push_back(std::move(m.agent_id));
  }
  return order;
}

namespace {

bool is_token_char(char32_t c) { return is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_'; }

// `is_token_char` for the ASCII bytes, so that the usual token is passed
// over without decoding it a character at a time; false for the bytes that
// begin or continue a longer character, which are decoded.
constexpr std::array<bool, 256> kAsciiTokenChar = [] {
  std::array<bool, 256> token{};
  for (int c = 0; c < 0x80; ++c) {
    token[static_cast<std::size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                         c == '-' || c == '.' || c == '_';
  }
  return token;
}();

// How many characters `text` reads as, an ill-formed subpart counting one.
std::size_t chars_in(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); at += base::decode_char(text.substr(at)).size) ++n;
  return n;
}

// The mention grammar over one text, read in one pass over its bytes: an
// "@" is one byte and always a character of its own, so the reader jumps
// from one "@" to the next (`memchr`) and decodes only the characters around
// it. Positions are byte offsets on character boundaries; they give exactly
// what reading the text as a list of characters gives.
//
// Nothing is allocated per "@": the candidates' lengths, first bytes and
// shared names are worked out once up front, remote mentions and unknown
// tokens past the first few are only counted, and agents and ambiguous names
// are each kept once. With `remote_sink` set, every remote mention is also
// appended to it, joined by ", ".
class MentionReader {
 public:
  MentionReader(std::string_view text, std::span<const MentionCandidate> candidates,
                std::span<const AgentId> explicit_mentions, std::string* remote_sink = nullptr)
      : text_(text), candidates_(candidates), explicit_(explicit_mentions), remote_sink_(remote_sink) {
    name_lengths_.reserve(candidates.size());
    shared_name_.reserve(candidates.size());
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      const std::string& name = candidates[k].name;
      name_lengths_.push_back(chars_in(name));
      if (!name.empty()) first_bytes_[static_cast<unsigned char>(base::ascii_lower(name.front()))] = true;
      bool shared = false;
      for (std::size_t j = 0; j < candidates.size() && !shared; ++j) {
        shared = j != k && base::ascii_iequals(candidates[j].name, name);
      }
      shared_name_.push_back(shared);
    }
  }

  MentionTargets read() {
    std::size_t at = 0;
    while (at < text_.size()) {
      const void* found = std::memchr(text_.data() + at, '@', text_.size() - at);
      if (found == nullptr) break;
      at = step(static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()));
    }
    return std::move(out_);
  }

 private:
  // The character at byte `at` (a boundary); none at the text's end.
  std::optional<base::DecodedChar> char_at(std::size_t at) const {
    if (at >= text_.size()) return std::nullopt;
    if (const auto b = static_cast<unsigned char>(text_[at]); b < 0x80) return base::DecodedChar{b, 1, true};
    return base::decode_char(text_.substr(at));
  }
  // The boundary `n` characters after `at`; none when the text ends before.
  std::optional<std::size_t> skip_chars(std::size_t at, std::size_t n) const {
    for (std::size_t k = 0; k < n; ++k) {
      const std::optional<base::DecodedChar> c = char_at(at);
      if (!c) return std::nullopt;
      at += c->size;
    }
    return at;
  }
  std::size_t run_of_token_chars(std::size_t at) const {
    for (;;) {
      while (at < text_.size() && kAsciiTokenChar[static_cast<unsigned char>(text_[at])]) ++at;
      if (at >= text_.size() || static_cast<unsigned char>(text_[at]) < 0x80) return at;
      const base::DecodedChar c = base::decode_char(text_.substr(at));
      if (!is_token_char(c.value)) return at;
      at += c.size;
    }
  }
  std::string_view slice(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

  // Reads the "@" at byte `at` and returns where reading goes on.
  std::size_t step(std::size_t at) {
    if (at > 0) {
      const char32_t before = char_before(text_, at).value;
      if (is_alphanumeric(before) || before == U'+' || before == U'-' || before == U'.' || before == U'_') {
        return at + 1;
      }
    }
    if (matches_all(at)) {
      out_.all = true;
      return at + 4;
    }
    if (const std::optional<Known> winner = longest_known_name(at)) {
      const MentionCandidate& w = candidates_[winner->candidate];
      if (const std::optional<std::size_t> host_end = host_token(winner->end)) {
        note_remote(w.name, slice(winner->end + 1, *host_end));
        return *host_end;
      }
      apply_known(winner->candidate);
      return winner->end;
    }
    const std::size_t token_end = run_of_token_chars(at + 1);
    if (token_end == at + 1) return at + 1;
    const std::string_view token = slice(at + 1, token_end);
    if (const std::optional<std::size_t> host_end = host_token(token_end)) {
      note_remote(token, slice(token_end + 1, *host_end));
      return *host_end;
    }
    if (out_.unknown.size() < kMentionTextsKept) out_.unknown.emplace_back(token);
    ++out_.unknown_count;
    return token_end;
  }

  void note_remote(std::string_view name, std::string_view host) {
    if (out_.remote.size() < kMentionTextsKept) out_.remote.push_back(fmt::format("{}@{}", name, host));
    ++out_.remote_count;
    if (remote_sink_ != nullptr) {
      if (!remote_sink_->empty()) *remote_sink_ += ", ";
      fmt::format_to(std::back_inserter(*remote_sink_), "{}@{}", name, host);
    }
  }

  // "@all" at `at`, in any ASCII case, not running on into a word. The three
  // letters are ASCII, so each is one byte and one character.
  bool matches_all(std::size_t at) const {
    if (text_.size() - at < 4) return false;
    for (std::size_t k = 0; k < 3; ++k) {
      if (base::ascii_lower(text_[at + 1 + k]) != "all"[k]) return false;
    }
    const std::optional<base::DecodedChar> after = char_at(at + 4);
    return !after || !(is_alphanumeric(after->value) || after->value == U'_' || after->value == U'-');
  }

  struct Known {
    std::size_t candidate;
    std::size_t end;  // the boundary past the name
  };

  // The candidate whose name follows the "@" at `at`, longest first.
  std::optional<Known> longest_known_name(std::size_t at) const {
    // No name begins with the byte after the "@" (ASCII case folded): the
    // usual case for a word naming nobody, settled without the candidates.
    if (at + 1 >= text_.size() || !first_bytes_[static_cast<unsigned char>(base::ascii_lower(text_[at + 1]))]) {
      return std::nullopt;
    }
    std::optional<Known> winner;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      const std::string& name = candidates_[k].name;
      const std::size_t n = name_lengths_[k];
      if (n == 0) continue;
      if (winner && n <= name_lengths_[winner->candidate]) continue;
      // Cheap refusal first: the name's bytes must be there.
      if (text_.size() - (at + 1) < name.size()) continue;
      if (!base::ascii_iequals(text_.substr(at + 1, name.size()), name)) continue;
      const std::optional<std::size_t> end = skip_chars(at + 1, n);
      if (!end || *end != at + 1 + name.size()) continue;
      if (const std::optional<base::DecodedChar> after = char_at(*end)) {
        if (is_alphanumeric(after->value) || after->value == U'-' || after->value == U'_') continue;
      }
      winner = Known{k, *end};
    }
    return winner;
  }

  // With "@" and at least one host character at `end`: the position past the
  // host.
  std::optional<std::size_t> host_token(std::size_t end) const {
    if (end >= text_.size() || text_[end] != '@') return std::nullopt;
    const std::size_t host_end = run_of_token_chars(end + 1);
    if (host_end == end + 1) return std::nullopt;
    return host_end;
  }

  void apply_known(std::size_t winner) {
    const MentionCandidate& w = candidates_[winner];
    if (!shared_name_[winner]) {
      push_unique(out_.agents, w.agent_id);
      return;
    }
    bool settled = false;
    for (const MentionCandidate& c : candidates_) {
      if (base::ascii_iequals(c.name, w.name) && contains_id(explicit_, c.agent_id)) {
        push_unique(out_.agents, c.agent_id);
        settled = true;
      }
    }
    if (settled) return;
    const bool listed =
        std::ranges::any_of(out_.ambiguous, [&](const std::string& name) { return base::ascii_iequals(name, w.name); });
    if (!listed) out_.ambiguous.push_back(w.name);
  }

  static bool contains_id(std::span<const AgentId> ids, const AgentId& id) {
    return std::ranges::find(ids, id) != ids.end();
  }
  static void push_unique(std::vector<AgentId>& ids, const AgentId& id) {
    if (!contains(ids, id)) ids.push_back(id);
  }

  std::string_view text_;
  std::span<const MentionCandidate> candidates_;
  std::span<const AgentId> explicit_;
  std::string* remote_sink_;
  std::vector<std::size_t> name_lengths_;  // in characters, per candidate
  std::vector<bool> shared_name_;          // per candidate: another bears its name
  std::array<bool, 256> first_bytes_{};    // the names' first bytes, ASCII case folded
  MentionTargets out_;
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += separator;
    out += parts[k];
  }
  return out;
}

}  // namespace

MentionTargets resolve_targets(std::string_view text, std::span<const MentionCandidate> candidates,
                               std::span<const AgentId> explicit_mentions) {
  return MentionReader(text, candidates, explicit_mentions).read();
}

std::string joined_remote_mentions(std::string_view text, std::span<const MentionCandidate> candidates) {
  std::string joined;
  (void)MentionReader(text, candidates, {}, &joined).read();
  return joined;
}

std::expected<std::vector<AgentId>, CoreError> select_responders(const ThreadRecord& thread,
                                                                 std::span<const MentionCandidate> candidates,
                                                                 std::string_view text,
                                                                 std::span<const AgentId> explicit_mentions,
                                                                 bool everyone) {
  std::vector<AgentId> order = member_order(thread);
  if (order.empty()) return std::unexpected(CoreError::invalid_input("thread has no members"));
  if (thread.kind == ThreadKind::direct) return order;  // its one agent
  const MentionTargets targets = resolve_targets(text, candidates, explicit_mentions);
  if (targets.remote_count > 0) {
    return std::unexpected(CoreError::remote_unsupported(targets.remote_count == targets.remote.size()
                                                              ? join(targets.remote, ", ")
                                                              : joined_remote_mentions(text, candidates)));
  }
  if (!targets.ambiguous.empty()) {
    return std::unexpected(CoreError::invalid_input(
        fmt::format("ambiguous mention: {} names more than one member; pick one", join(targets.ambiguous, ", "))));
  }
  if (everyone || targets.all) return order;
  std::erase_if(order, [&](const AgentId& id) {
    return std::ranges::find(explicit_mentions, id) == explicit_mentions.end() && !contains(targets.agents, id);
  });
  if (order.empty()) return std::unexpected(CoreError::invalid_input("no team recipients: mention an @member or @all"));
  return order;
}

std::string format_message_with_reply(const MessageRecord& message, const MessageRecord* answered) {
  const std::string_view label = std::visit(base::Overloaded{
                                                [](const Author::UserWithId&) -> std::string_view { return "You"; },
                                                [](const Author::Agent& a) -> std::string_view { return a.label; },
                                                [](const Author::System&) -> std::string_view { return "System"; },
                                            },
                                            message.author.value);
  std::string out = fmt::format("[{}]\n", label);
  if (answered != nullptr) {
    out += quoted_reply_block(*answered);
    out += '\n';
  }
  out += trim_end(message.body);
  out += '\n';
  append_references(out, message);
  out += '\n';
  return out;
}

std::string bounded_transcript_with(std::span<const MessageRecord> messages, std::size_t budget,
                                    const ReplyLookup& lookup) {
  std::vector<std::string> renderings;
  renderings.reserve(messages.size());
  for (const MessageRecord& m : messages) {
    const MessageRecord* answered = (m.reply_to_id && lookup) ? lookup(*m.reply_to_id) : nullptr;
    renderings.push_back(format_message_with_reply(m, answered));
  }

  // Whether the whole transcript fits, counted over the renderings without
  // joining them (a message may be an agent's reply of many megabytes):
  // only the last one loses trailing white space, as each begins with its
  // label.
  std::size_t whole_chars = 0;
  std::size_t whole_bytes = 0;
  for (std::size_t k = 0; k < renderings.size(); ++k) {
    const std::string_view r = k + 1 < renderings.size() ? std::string_view(renderings[k]) : trim_end(renderings[k]);
    whole_chars += base::char_count(r);
    whole_bytes += r.size();
  }
  if (whole_chars <= budget) {
    std::string whole;
    whole.reserve(whole_bytes);
    for (const std::string& r : renderings) whole += r;
    whole.resize(whole_bytes);
    return whole;
  }

  std::size_t total = kOmittedMarker.size();
  std::size_t first_taken = renderings.size();
  while (first_taken > 0) {
    const std::size_t candidate = first_taken - 1;
    total += renderings[candidate].size();
    if (total > budget && first_taken < renderings.size()) break;
    first_taken = candidate;
  }
  std::string out(kOmittedMarker);
  for (std::size_t k = first_taken; k < renderings.size(); ++k) out += renderings[k];
  out.resize(trim_end(out).size());
  return out;
}

}  // namespace jov::core::team
