/*
 * Resolves message ids against a list supplied by the caller and renders the quote of an answered
 * message. find_in_thread scans the whole list, and resolve_pinned wraps it for ids that may be
 * absent. quoted_reply_block trims the body, splits it at line feeds and copies whole characters
 * up to kReplyQuoteMaxChars, counted across all lines. with_reply_context puts that quote before a
 * text.
 */
#include "core/rules/replies.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <variant>

namespace jov::core {

namespace {

// `s` without the characters of the Unicode White_Space property at its end.
std::string_view trim_end(std::string_view s) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  // U8_PREV works on 32-bit offsets, so the backward scan starts at most INT32_MAX bytes into the
  // body.
  auto end = static_cast<std::int32_t>(std::min<std::size_t>(s.size(), std::numeric_limits<std::int32_t>::max()));
  while (end > 0) {
    std::int32_t i = end;
    UChar32 c;
    // U8_PREV moves i back to the start of the character ending at end and sets c negative when
    // those bytes are ill-formed.
    U8_PREV(bytes, 0, i, c);
    // Ill-formed bytes are not white space and end the trim.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

// The byte length of the character starting at s[i]: its lead byte and the
// continuation bytes after it.
std::size_t char_length(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string_view label_of(const Author& author) {
  if (const auto* agent = std::get_if<Author::Agent>(&author.value)) return agent->label;
  if (std::holds_alternative<Author::System>(author.value)) return "System";
  // Any author that is neither an agent nor the system is labelled "You".
  return "You";
}

}  // namespace

std::string_view MessageRefError::code() const {
  return kind_ == Kind::unknown_message ? "unknown_message" : "message_wrong_thread";
}

int MessageRefError::http_status() const { return kind_ == Kind::unknown_message ? 404 : 400; }

std::string MessageRefError::to_string() const {
  if (kind_ == Kind::unknown_message) return fmt::format("unknown message: {}", message_);
  return fmt::format("message {} does not belong to thread {}", message_, thread_);
}

std::expected<MessageRecord, MessageRefError> find_in_thread(const std::vector<MessageRecord>& messages,
                                                             const ThreadId& thread, const MessageId& message) {
  bool seen = false;
  for (const MessageRecord& m : messages) {
    if (m.id != message) continue;
    if (m.thread_id == thread) return m;
    // A match in another thread only marks the id as seen, so a later entry in the asked thread
    // still wins.
    seen = true;
  }
  if (seen) return std::unexpected(MessageRefError::wrong_thread(message, thread));
  return std::unexpected(MessageRefError::unknown_message(message));
}

std::expected<std::optional<MessageRecord>, MessageRefError> resolve_pinned(const std::vector<MessageRecord>& messages,
                                                                            const ThreadId& thread,
                                                                            const std::optional<MessageId>& message) {
  // An absent id succeeds with no message and does not scan the list.
  if (!message) return std::optional<MessageRecord>();
  auto found = find_in_thread(messages, thread, *message);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::optional<MessageRecord>(std::move(*found));
}

std::string quoted_reply_block(const MessageRecord& message) {
  const std::string_view label = label_of(message.author);
  const std::string_view body = trim_end(message.body);
  // A blank body gives only the label, with no trailing space.
  if (body.empty()) return fmt::format("> [{}]", label);

  std::string out;
  std::size_t copied = 0;
  std::size_t line_start = 0;
  bool first = true;
  while (true) {
    const std::size_t feed = body.find('\n', line_start);
    std::string_view line =
        body.substr(line_start, feed == std::string_view::npos ? body.size() - line_start : feed - line_start);
    // A carriage return before the line feed belongs to the line break.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (first) {
      out += fmt::format("> [{}] ", label);
      first = false;
    } else {
      out += "\n> ";
    }
    for (std::size_t i = 0; i < line.size();) {
      // The limit is checked before each character is copied, so a body of exactly 280 characters
      // is quoted whole, without the ellipsis.
      if (copied == kReplyQuoteMaxChars) {
        out += "\u2026";
        return out;
      }
      const std::size_t n = char_length(line, i);
      out.append(line, i, n);
      i += n;
      ++copied;
    }
    if (feed == std::string_view::npos) return out;
    line_start = feed + 1;
  }
}

std::string with_reply_context(std::string_view text, const MessageRecord* answered) {
  // With no answered message, the text is returned as a copy without any prefix.
  if (!answered) return std::string(text);
  std::string out = quoted_reply_block(*answered);
  out += '\n';
  out += text;
  return out;
}

}  // namespace jov::core
