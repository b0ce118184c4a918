// The turn state of an ACP session: one turn at a time, ended once, thought
// sections, quiet notices and permission bookkeeping.
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "acp_test_util.h"
#include "providers/acp/shared.h"

namespace jov::providers::acp {
namespace {

namespace asio = boost::asio;
namespace ev = core::provider_event;
using namespace std::chrono_literals;
using test::describe;
using test::run_on;

class AcpSharedTest : public ::testing::Test {
 protected:
  struct Fixture {
    std::shared_ptr<Shared> shared;
    rt::Receiver<core::ProviderEvent> events;
    std::vector<std::string> drain() {
      std::vector<std::string> out;
      while (auto e = events.try_recv()) out.push_back(describe(*e));
      return out;
    }
  };
  Fixture make(std::size_t capacity = 64) {
    auto [tx, rx] = rt::channel<core::ProviderEvent>(rt_.executor(), capacity);
    auto tasks = std::make_shared<rt::TaskGroup>(rt_.executor());
    return Fixture{std::make_shared<Shared>(core::AgentId("a"), std::move(tx), tasks), std::move(rx)};
  }
  bool begin(Shared& s, const char* turn) {
    auto [done_tx, done_rx] = rt::watch<bool>(rt_.executor(), false);
    return s.begin_turn(core::TurnId(turn), core::ThreadId("th"), rt::Notifier(rt_.executor()), std::move(done_tx),
                        done_rx);
  }
  rt::Runtime rt_{2};
};

TEST_F(AcpSharedTest, OneTurnAtATimeEndedExactlyOnce) {
  auto f = make();
  EXPECT_TRUE(begin(*f.shared, "t1"));
  EXPECT_FALSE(begin(*f.shared, "t1"));
  EXPECT_FALSE(begin(*f.shared, "t2"));
  EXPECT_EQ(f.shared->active_turn()->first.str(), "t1");
  auto done = f.shared->turn_done_receiver(core::TurnId("t1"));
  ASSERT_TRUE(done);
  EXPECT_FALSE(f.shared->turn_done_receiver(core::TurnId("t2")));

  auto [reply_tx, reply_rx] = rt::oneshot<PermissionReply>(rt_.executor());
  f.shared->add_permission(core::PermissionId("p1"), PendingPermission{core::TurnId("t1"), std::move(reply_tx)});
  EXPECT_TRUE(f.shared->has_pending_permission(core::TurnId("t1")));

  auto body = [&]() -> asio::awaitable<void> {
    std::optional<std::string> first = std::string("boom");
    std::optional<std::string> second = std::string("ignored");
    std::optional<std::string> none;
    {
      const bool awaited =
          co_await f.shared->finish_turn(core::TurnId("t1"), core::TurnState::failed, std::move(first));
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited =
          co_await f.shared->finish_turn(core::TurnId("t1"), core::TurnState::completed, std::move(second));
      EXPECT_FALSE(awaited);
    }
    EXPECT_TRUE(begin(*f.shared, "t2"));
    {
      const bool awaited =
          co_await f.shared->finish_turn(core::TurnId("t2"), core::TurnState::completed, std::move(none));
      EXPECT_TRUE(awaited);
    }
    {
      const bool awaited = co_await done->changed();
      EXPECT_TRUE(awaited);
    }
    EXPECT_TRUE(done->borrow());
    auto reply = co_await reply_rx.recv();
    EXPECT_TRUE(reply && *reply == PermissionReply::cancelled);
  };
  ASSERT_TRUE(run_on(rt_, body()));
  EXPECT_FALSE(f.shared->has_pending_permission(core::TurnId("t1")));
  EXPECT_EQ(f.drain(), (std::vector<std::string>{"failure t1 [boom]", "finished t1 failed", "finished t2 completed"}));
}

TEST_F(AcpSharedTest, ReasoningSectionsSplitAtReplyText) {
  auto f = make();
  EXPECT_FALSE(f.shared->thought_section());
  ASSERT_TRUE(begin(*f.shared, "t1"));
  std::vector<std::uint32_t> sections;
  auto thought = [&] { sections.push_back(f.shared->thought_section()->second); };
  thought();
  f.shared->close_thought();  // reply text
  thought();
  thought();
  f.shared->close_thought();
  thought();
  EXPECT_EQ(sections, (std::vector<std::uint32_t>{0, 1, 1, 2}));
}

TEST_F(AcpSharedTest, AQuietNoticeIsDroppedWhenTheQueueIsFull) {
  auto f = make(1);
  ASSERT_TRUE(begin(*f.shared, "t1"));
  f.shared->emit_turn_activity(core::TurnId("t1"), 61s, 125s);
  f.shared->emit_turn_activity(core::TurnId("t1"), 62s, 126s);  // no room: lost
  auto e = f.events.try_recv();
  ASSERT_TRUE(e);
  const auto* notice = std::get_if<ev::QuietNotice>(&*e);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->quiet_for_ms, 61000u);
  EXPECT_EQ(notice->elapsed_ms, 125000u);
  EXPECT_EQ(notice->message,
            "ACP agent has sent nothing for 1m 01s; the turn is still running (2m 05s elapsed). Press Stop to end it.");
  EXPECT_FALSE(f.events.try_recv());
}

}  // namespace
}  // namespace jov::providers::acp
