/*
 * Checks how a reply target is looked up within a thread and how the replied-to message is quoted.
 * `find_in_thread` tells apart an id found in another thread (400, `message_wrong_thread`) from
 * one found nowhere (404, `unknown_message`). `resolve_pinned` and `resolve_reply` wrap that
 * lookup, and an absent id yields success with no pin. `quoted_reply_block` renders a "> [Name] "
 * block limited to 280 characters, and `with_reply_context` puts that block on the line before a
 * text.
 */
#include "core/rules/replies.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace jov::core {
namespace {

// The default author is a user with no id, which the quote renders as "You".
MessageRecord reply_message(std::string_view id, std::string_view thread, std::string body,
                            Author author = Author::user(std::nullopt)) {
  MessageRecord m;
  m.id = MessageId(id);
  m.thread_id = ThreadId(thread);
  m.author = std::move(author);
  m.body = std::move(body);
  return m;
}

// The found message's body, or the error's code and text.
std::string reply_outcome(const std::expected<MessageRecord, MessageRefError>& r) {
  if (r) return "found:" + r->body;
  return std::string(r.error().code()) + ":" + std::to_string(r.error().http_status()) + ":" + r.error().to_string();
}

// "m3" appears once in t2 and twice in t1, and the expected "m3 in t1" shows that the earlier of
// the two t1 records wins; "m2" exists only in t2.
const std::vector<MessageRecord> kMessages = {
    reply_message("m1", "t1", "first"),          reply_message("m2", "t2", "elsewhere"),
    reply_message("m3", "t2", "m3 in t2"),       reply_message("m3", "t1", "m3 in t1"),
    reply_message("m3", "t1", "m3 again in t1"),
};

TEST(FindInThread, FindsOnlyInTheThread) {
  struct Case {
    std::string thread;
    std::string id;
    std::string want;
  };
  // Ids are matched case-sensitively, so "M1" is unknown even though "m1" exists.
  const Case cases[] = {
      {"t1", "m1", "found:first"},
      {"t1", "m3", "found:m3 in t1"},
      {"t2", "m3", "found:m3 in t2"},
      {"t1", "m2", "message_wrong_thread:400:message m2 does not belong to thread t1"},
      {"t3", "m1", "message_wrong_thread:400:message m1 does not belong to thread t3"},
      {"t1", "m9", "unknown_message:404:unknown message: m9"},
      {"t1", "M1", "unknown_message:404:unknown message: M1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_outcome(find_in_thread(kMessages, ThreadId(c.thread), MessageId(c.id))), c.want)
        << c.thread << c.id;
  }
  // An empty message list reports the id as unknown, not as belonging to the wrong thread.
  EXPECT_EQ(reply_outcome(find_in_thread({}, ThreadId("t1"), MessageId("m1"))),
            "unknown_message:404:unknown message: m1");
}

TEST(FindInThread, ErrorsCarryTheirIds) {
  auto r = find_in_thread(kMessages, ThreadId("t9"), MessageId("m2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MessageRefError::wrong_thread(MessageId("m2"), ThreadId("t9")));
  // The error also formats through fmt with the same text as `to_string`.
  EXPECT_EQ(fmt::format("{}", r.error()), "message m2 does not belong to thread t9");
}

TEST(ResolvePinned, NoIdIsNoPin) {
  // The result holds an optional: success with no value when no id was given, even against an
  // empty list.
  auto none = resolve_pinned({}, ThreadId("t1"), std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto pin = resolve_pinned(kMessages, ThreadId("t1"), MessageId("m1"));
  ASSERT_TRUE(pin);
  ASSERT_TRUE(*pin);
  EXPECT_EQ((*pin)->body, "first");

  // `resolve_reply` returns the same wrong-thread error as the pinned lookup.
  auto wrong = resolve_reply(kMessages, ThreadId("t1"), MessageId("m2"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), MessageRefError::Kind::wrong_thread);
  auto unknown = resolve_pinned(kMessages, ThreadId("t1"), MessageId("zz"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().to_string(), "unknown message: zz");
}

// Repeats a multi-byte sequence so the cases can count characters rather than bytes.
std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Users show as "You" whether or not they have an id, agents by display name, and the system as
// "System". A blank body (including U+3000) drops the trailing space after the name. Breaks split
// on "\n" and "\r\n", but a lone "\r" stays inside its line. The end of the body is trimmed, while
// leading and inner spaces are kept.
TEST(QuotedReplyBlock, Forms) {
  struct Case {
    std::string name;
    Author author;
    std::string body;
    std::string want;
  };
  const Author you = Author::user(UserId("u1"));
  const Case cases[] = {
      {"person", Author::user(std::nullopt), "hello", "> [You] hello"},
      {"person with id", you, "hello", "> [You] hello"},
      {"agent", Author::agent(AgentId("a1"), "Builder Bot"), "done", "> [Builder Bot] done"},
      {"system empty", Author::system(), "", "> [System]"},
      {"blank body", you, " \n\t\u3000", "> [You]"},
      {"lines", you, "a\n\nb", "> [You] a\n> \n> b"},
      {"crlf", you, "a\r\nb\rc", "> [You] a\n> b\rc"},
      {"trailing space and breaks", you, "  a  \n b \r\n\n", "> [You]   a  \n>  b"},
      {"leading break", you, "\nx", "> [You] \n> x"},
      {"300 chars", you, std::string(300, 'x'), "> [You] " + std::string(280, 'x') + "\u2026"},
      {"280 chars", you, std::string(280, 'x'), "> [You] " + std::string(280, 'x')},
      {"280 then more", you, std::string(280, 'x') + "\ny", "> [You] " + std::string(280, 'x') + "\n> \u2026"},
      {"280 then empty lines", you, std::string(280, 'x') + "\n\n\ny",
       "> [You] " + std::string(280, 'x') + "\n> \n> \n> \u2026"},
      {"budget over lines", you, std::string(200, 'a') + "\n" + std::string(100, 'b') + "\nc",
       "> [You] " + std::string(200, 'a') + "\n> " + std::string(80, 'b') + "\u2026"},
      {"characters not bytes", you, repeated("\u00e9", 281), "> [You] " + repeated("\u00e9", 280) + "\u2026"},
      {"four-byte characters", you, repeated("\U0001f600", 280), "> [You] " + repeated("\U0001f600", 280)},
  };
  for (const Case& c : cases) {
    MessageRecord m = reply_message("m1", "t1", c.body, c.author);
    const std::string got = quoted_reply_block(m);
    EXPECT_EQ(got, c.want) << c.name;
    // Each output must stay valid UTF-8, so a cut never splits a multi-byte character.
    EXPECT_TRUE(base::is_valid_utf8(got)) << c.name;
  }
}

TEST(WithReplyContext, PrefixesTheQuote) {
  const MessageRecord answered = reply_message("m1", "t1", "the question", Author::agent(AgentId("a1"), "Bot"));
  // Accepts a pointer or an optional; null or empty returns the text unchanged, and otherwise the
  // quote and a newline precede it, even when the text is empty.
  EXPECT_EQ(with_reply_context("the answer", &answered), "> [Bot] the question\nthe answer");
  EXPECT_EQ(with_reply_context("the answer", nullptr), "the answer");
  EXPECT_EQ(with_reply_context("the answer", std::optional<MessageRecord>()), "the answer");
  EXPECT_EQ(with_reply_context("x", std::optional<MessageRecord>(answered)), "> [Bot] the question\nx");
  EXPECT_EQ(with_reply_context("", &answered), "> [Bot] the question\n");
}

}  // namespace
}  // namespace jov::core
