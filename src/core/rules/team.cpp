#include "core/rules/team.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/overloaded.h"
#include "base/text.h"
#include "core/rules/attachment_rules.h"
#include "core/rules/replies.h"

namespace jov::core::team {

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
  const std::vector<TextChar> chars = split_chars(text);
  std::size_t end = 0;
  for (const TextChar& c : chars) {
    if (!is_white_space(c.value)) end = c.end;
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

// The mention grammar over one text.
class MentionReader {
 public:
  MentionReader(std::string_view text, std::span<const MentionCandidate> candidates,
                std::span<const AgentId> explicit_mentions)
      : text_(text), chars_(split_chars(text)), candidates_(candidates), explicit_(explicit_mentions) {
    name_lengths_.reserve(candidates.size());
    for (const MentionCandidate& c : candidates) name_lengths_.push_back(split_chars(c.name).size());
  }

  MentionTargets read() {
    std::size_t i = 0;
    while (i < chars_.size()) i = step(i);
    return std::move(out_);
  }

 private:
  bool exists(std::size_t i) const { return i < chars_.size(); }
  char32_t at(std::size_t i) const { return chars_[i].value; }
  // Byte offset of character i; the text's length past the last character.
  std::size_t offset(std::size_t i) const { return i < chars_.size() ? chars_[i].begin : text_.size(); }
  std::string_view slice(std::size_t from, std::size_t to) const {
    return text_.substr(offset(from), offset(to) - offset(from));
  }
  std::size_t run_of_token_chars(std::size_t from) const {
    while (exists(from) && is_token_char(at(from))) ++from;
    return from;
  }

  // Reads at character i and returns where reading goes on.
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
    if (const std::optional<std::size_t> winner = longest_known_name(i)) {
      const MentionCandidate& w = candidates_[*winner];
      const std::size_t end = i + 1 + name_lengths_[*winner];
      if (const std::optional<std::size_t> host_end = host_token(end)) {
        out_.remote.push_back(fmt::format("{}@{}", w.name, slice(end + 1, *host_end)));
        return *host_end;
      }
      apply_known(*winner);
      return end;
    }
    const std::size_t token_end = run_of_token_chars(i + 1);
    if (token_end == i + 1) return i + 1;
    const std::string_view token = slice(i + 1, token_end);
    if (const std::optional<std::size_t> host_end = host_token(token_end)) {
      out_.remote.push_back(fmt::format("{}@{}", token, slice(token_end + 1, *host_end)));
      return *host_end;
    }
    out_.unknown.emplace_back(token);
    return token_end;
  }

  // "@all" at i, in any ASCII case, not running on into a word.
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

  // The candidate whose name follows the "@" at i, longest first.
  std::optional<std::size_t> longest_known_name(std::size_t i) const {
    std::optional<std::size_t> winner;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      const std::string& name = candidates_[k].name;
      const std::size_t n = name_lengths_[k];
      if (n == 0) continue;
      if (winner && n <= name_lengths_[*winner]) continue;
      const std::size_t end = i + 1 + n;
      if (end > chars_.size()) continue;
      if (!base::ascii_iequals(slice(i + 1, end), name)) continue;
      if (exists(end)) {
        const char32_t after = at(end);
        if (is_alphanumeric(after) || after == U'-' || after == U'_') continue;
      }
      winner = k;
    }
    return winner;
  }

  // With "@" and at least one host character at `end`: the position past the
  // host.
  std::optional<std::size_t> host_token(std::size_t end) const {
    if (!exists(end) || at(end) != U'@') return std::nullopt;
    const std::size_t host_end = run_of_token_chars(end + 1);
    if (host_end == end + 1) return std::nullopt;
    return host_end;
  }

  void apply_known(std::size_t winner) {
    const MentionCandidate& w = candidates_[winner];
    std::vector<std::size_t> same_name;
    for (std::size_t k = 0; k < candidates_.size(); ++k) {
      if (base::ascii_iequals(candidates_[k].name, w.name)) same_name.push_back(k);
    }
    if (same_name.size() < 2) {
      push_unique(out_.agents, w.agent_id);
      return;
    }
    bool settled = false;
    for (std::size_t k : same_name) {
      if (contains_id(explicit_, candidates_[k].agent_id)) {
        push_unique(out_.agents, candidates_[k].agent_id);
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
  std::vector<TextChar> chars_;
  std::span<const MentionCandidate> candidates_;
  std::span<const AgentId> explicit_;
  std::vector<std::size_t> name_lengths_;  // in characters, per candidate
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

std::expected<std::vector<AgentId>, CoreError> select_responders(const ThreadRecord& thread,
                                                                 std::span<const MentionCandidate> candidates,
                                                                 std::string_view text,
                                                                 std::span<const AgentId> explicit_mentions,
                                                                 bool everyone) {
  std::vector<AgentId> order = member_order(thread);
  if (order.empty()) return std::unexpected(CoreError::invalid_input("thread has no members"));
  if (thread.kind == ThreadKind::direct) return order;  // its one agent
  const MentionTargets targets = resolve_targets(text, candidates, explicit_mentions);
  if (!targets.remote.empty()) return std::unexpected(CoreError::remote_unsupported(join(targets.remote, ", ")));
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

  std::string whole;
  for (const std::string& r : renderings) whole += r;
  whole.resize(trim_end(whole).size());
  if (base::char_count(whole) <= budget) return whole;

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
