// References from one message or thread to a message: the message a reply
// answers (`MessageRecord::reply_to_id`) and the message a thread pins
// (`ThreadRecord::pinned_message_id`). Finding the referenced message in the
// right thread, and the short quote of an answered message that is put in
// front of a reply passed to an agent (also used by team transcripts).
//
// Failures are `MessageRefError` values with a stable code and HTTP status
// for the HTTP side and a fixed display text for the coordinator's events.
//
// Pure functions over the caller's message list; answers are copies. No
// state, safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/thread.h"

namespace jov::core {

class MessageRefError {
 public:
  enum class Kind : std::uint8_t { unknown_message, wrong_thread };

  static MessageRefError unknown_message(MessageId message) {
    return MessageRefError(Kind::unknown_message, std::move(message), ThreadId(""));
  }
  static MessageRefError wrong_thread(MessageId message, ThreadId thread) {
    return MessageRefError(Kind::wrong_thread, std::move(message), std::move(thread));
  }

  Kind kind() const { return kind_; }
  const MessageId& message_id() const { return message_; }
  // The thread the message was looked for in; empty text for unknown_message.
  const ThreadId& thread_id() const { return thread_; }

  // "unknown_message" or "message_wrong_thread".
  std::string_view code() const;
  // 404 or 400.
  int http_status() const;
  // "unknown message: {}" or "message {} does not belong to thread {}".
  std::string to_string() const;

  friend bool operator==(const MessageRefError&, const MessageRefError&) = default;

 private:
  MessageRefError(Kind k, MessageId m, ThreadId t) : kind_(k), message_(std::move(m)), thread_(std::move(t)) {}
  Kind kind_;
  MessageId message_;
  ThreadId thread_;
};

// The first message of `messages` with this id and this thread. When no
// message has the id: unknown_message; when some have it but none in the
// thread: wrong_thread.
std::expected<MessageRecord, MessageRefError> find_in_thread(const std::vector<MessageRecord>& messages,
                                                             const ThreadId& thread, const MessageId& message);

// No id: no message (nothing is scanned). An id: `find_in_thread`. Serves
// both a thread's pin and a message's reply target.
std::expected<std::optional<MessageRecord>, MessageRefError> resolve_pinned(const std::vector<MessageRecord>& messages,
                                                                            const ThreadId& thread,
                                                                            const std::optional<MessageId>& message);
inline std::expected<std::optional<MessageRecord>, MessageRefError> resolve_reply(
    const std::vector<MessageRecord>& messages, const ThreadId& thread, const std::optional<MessageId>& message) {
  return resolve_pinned(messages, thread, message);
}

// The most characters of an answered message's body that a quote shows.
inline constexpr std::size_t kReplyQuoteMaxChars = 280;

// The quote of an answered message: "> [{label}] {first line}", each further
// line as a line feed and "> {line}"; the label is the agent label of an
// agent's message, "You" for a person's and "System" for the system's. The
// body loses its trailing white space; a blank body gives "> [{label}]".
// At most 280 characters of the lines are copied; when one is left out the
// quote ends with "…" at that point.
std::string quoted_reply_block(const MessageRecord& message);

// `text` unchanged without an answered message; with one, its quote, a line
// feed and `text`.
std::string with_reply_context(std::string_view text, const MessageRecord* answered);
inline std::string with_reply_context(std::string_view text, const std::optional<MessageRecord>& answered) {
  return with_reply_context(text, answered ? &*answered : nullptr);
}

}  // namespace jov::core

template <>
struct fmt::formatter<jov::core::MessageRefError> : fmt::formatter<std::string> {
  auto format(const jov::core::MessageRefError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
