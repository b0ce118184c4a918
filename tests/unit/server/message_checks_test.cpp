// The checks of a person's message: its reply target and its attachments,
// against a real store.
#include "server/requests/message_checks.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "store/sqlite_store.h"
#include "temp_dir.h"

namespace jov::server::requests {
namespace {

// Exercises validate_message_target and validate_attachment_targets against a fresh SqliteStore in
// a temporary directory. SetUp seeds two team threads, A and B, three attachments, and message m1
// in A, so that each refusal under test has exactly one record that triggers it. The tests call
// the validators directly and compare the HTTP status, the error code and the full message text.
// drop() deletes a table so that later reads through the store fail, which lets the internal-error
// path be reached.
core::ThreadRecord team(const char* id) {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = id;
  t.kind = core::ThreadKind::team;
  return t;
}

// Only the id and the thread vary; the name, type, sizes and the "attachments/<id>" storage path
// are the same for every attachment here, so they play no part in any check.
core::AttachmentRecord attachment(const char* id, const char* thread) {
  return core::build_record(core::AttachmentId(id), core::ThreadId(thread), "a.txt", "text/plain", 1,
                            std::string("attachments/") + id, 1);
}

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Gtest builds a new fixture for each test, so each test gets its own TempDir and database
    // file, and nothing written in one test is seen by the next.
    auto opened = store::SqliteStore::open((dir_.path() / "jov.sqlite").string());
    ASSERT_TRUE(opened) << opened.error().to_string();
    store_ = std::move(*opened);
    ASSERT_TRUE(store_->save_thread(team("A")));
    ASSERT_TRUE(store_->save_thread(team("B")));
    // free is unlinked and in A, other lives in B, and sent is linked to m1 below; these three
    // drive the accepted, attachment_wrong_thread and attachment_already_sent cases.
    for (auto [id, thread] : {std::pair{"free", "A"}, std::pair{"other", "B"}, std::pair{"sent", "A"}}) {
      ASSERT_TRUE(store_->save_attachment(attachment(id, thread)));
    }
    core::MessageRecord m;
    m.id = core::MessageId("m1");
    m.thread_id = core::ThreadId("A");
    m.author = core::Author{core::Author::System{}};
    m.body = "hi";
    // Appending m1 with this attachment is what links sent to a message, so a later attempt to
    // attach it is refused with conflict.
    m.attachments.push_back(attachment("sent", "A"));
    ASSERT_TRUE(store_->append_message(m));
  }

  // Makes every later read of `table` fail.
  void drop(std::string_view table) {
    // with_conn exposes the raw connection, and or_storage turns the execute result into a
    // StoreResult. The drop itself is asserted, so any failure seen afterwards comes from the
    // validator's own read.
    auto dropped = store_->with_conn([&](store::sqlite::Connection& conn) -> core::StoreResult<void> {
      return store::sqlite::or_storage(conn.execute("DROP TABLE " + std::string(table)));
    });
    ASSERT_TRUE(dropped) << dropped.error().to_string();
  }

  testing::TempDir dir_;
  std::unique_ptr<store::SqliteStore> store_;
};

TEST_F(MessagesTest, ReplyTargetMustBeInTheThread) {
  EXPECT_TRUE(validate_message_target(*store_, core::ThreadId("A"), core::MessageId("m1")));
  // m1 exists but belongs to A, so this is bad_request; an id that does not exist at all (zz
  // below) is not_found instead.
  auto wrong = validate_message_target(*store_, core::ThreadId("B"), core::MessageId("m1"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, http::Status::bad_request);
  EXPECT_EQ(wrong.error().error.error, "message_wrong_thread");
  EXPECT_EQ(wrong.error().error.message, "message m1 does not belong to thread B");
  auto unknown = validate_message_target(*store_, core::ThreadId("A"), core::MessageId("zz"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, http::Status::not_found);
  EXPECT_EQ(unknown.error().error.error, "unknown_message");
  EXPECT_EQ(unknown.error().error.message, "unknown message: zz");
}

TEST_F(MessagesTest, AFailedReadIsAnInternalError) {
  // With the messages table gone, the lookup fails and the validator reports 500 with code
  // "internal" and the storage error text after a fixed prefix.
  drop("messages");
  auto reply = validate_message_target(*store_, core::ThreadId("A"), core::MessageId("m1"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().status, http::Status::internal_server_error);
  EXPECT_EQ(reply.error().error.error, "internal");
  EXPECT_TRUE(reply.error().error.message.starts_with("storage error: ")) << reply.error().error.message;

  drop("attachments");
  // Dropping attachments makes the lookup of "free" fail; the thread table is still there, so the
  // error comes from the attachment read.
  auto attached =
      validate_attachment_targets(*store_, core::AttachmentLimits{}, core::ThreadId("A"), {core::AttachmentId("free")});
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().status, http::Status::internal_server_error);
  // Without ids nothing is read, so nothing can fail.
  EXPECT_TRUE(validate_attachment_targets(*store_, core::AttachmentLimits{}, core::ThreadId("A"), {}));
}

TEST_F(MessagesTest, AttachmentsAreCheckedInOrder) {
  auto ids = [](std::initializer_list<const char*> names) {
    std::vector<core::AttachmentId> out;
    for (const char* n : names) out.emplace_back(n);
    return out;
  };
  struct Case {
    const char* thread;
    std::vector<core::AttachmentId> ids;
    http::Status status;  // ok: accepted
    std::string code;
    std::string message;
  };
  // The order of the rows shows the order of the checks. An empty list passes even for the unknown
  // thread nope, while one id makes nope not_found. The eleven ids do not exist, yet the answer is
  // too_many_attachments against the default limit of 10, so the count is checked before any
  // lookup. "free" twice is refused as a duplicate although "free" alone is accepted.
  const std::vector<Case> cases = {
      {"nope", {}, http::Status::ok, "", ""},
      {"A", ids({"free"}), http::Status::ok, "", ""},
      {"nope", ids({"free"}), http::Status::not_found, "not_found", "no such thread"},
      {"A", ids({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}), http::Status::bad_request,
       "too_many_attachments", "message has 11 attachments; the limit is 10"},
      {"A", ids({"free", "free"}), http::Status::bad_request, "duplicate_attachment",
       "attachment free is listed more than once"},
      {"A", ids({"missing"}), http::Status::not_found, "unknown_attachment", "unknown attachment: missing"},
      {"A", ids({"other"}), http::Status::bad_request, "attachment_wrong_thread",
       "attachment other does not belong to thread A"},
      {"A", ids({"sent"}), http::Status::conflict, "attachment_already_sent",
       "attachment sent is already linked to a message"},
  };
  // Default AttachmentLimits; the too_many_attachments row relies on their limit being 10.
  core::AttachmentLimits limits;
  for (const Case& c : cases) {
    auto r = validate_attachment_targets(*store_, limits, core::ThreadId(c.thread), c.ids);
    if (c.status == http::Status::ok) {
      // Gtest evaluates the streamed text only when the expectation fails, so r.error() is read
      // only when r holds an error.
      EXPECT_TRUE(r) << c.thread << ": " << r.error().error.message;
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().status, c.status) << c.message;
    EXPECT_EQ(r.error().error.error, c.code);
    EXPECT_EQ(r.error().error.message, c.message);
  }
}

}  // namespace
}  // namespace jov::server::requests
