// A person's message to a direct thread and to a team over the SQLite store:
// what the clients see matches what the store holds afterwards, and a
// restart repairs the interrupted turn and resumes the team's queue.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coordinator_harness.h"
#include "store/sqlite_store.h"

namespace jov::coordinator::testing {
namespace {

using core::provider_event::TextDelta;
using core::provider_event::ThoughtDelta;
using core::provider_event::TurnFinished;
using Strings = std::vector<std::string>;

// Each test gets a fresh temporary directory holding a SQLite file, seeded with agents a1 "Ada"
// and a2 "Bo", the direct thread t1 of a1 and the team thread team1 of both.
class RealStoreRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vize-coord-road-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so `pattern` then names the created
    // directory; null means none was made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    store_ = open();
    ASSERT_TRUE(store_->save_agent(fake_agent("a1", "Ada")).has_value());
    ASSERT_TRUE(store_->save_agent(fake_agent("a2", "Bo")).has_value());
    ASSERT_TRUE(store_->save_thread(direct_thread("t1", "a1")).has_value());
    ASSERT_TRUE(store_->save_thread(team_thread("team1", {"a1", "a2"})).has_value());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(dir_, ignored);
  }
  // Each call opens the same file, so a second store sees what the first wrote, which is how the
  // restart test plays a new daemon; a failed open yields null after the failed expectation.
  std::shared_ptr<core::Store> open() {
    auto opened = store::SqliteStore::open((dir_ / "jov.sqlite").string());
    EXPECT_TRUE(opened.has_value());
    return opened ? std::shared_ptr<core::Store>(std::move(*opened)) : nullptr;
  }

  std::filesystem::path dir_;
  std::shared_ptr<core::Store> store_;
};

TEST_F(RealStoreRoad, DirectMessageEventsMatchTheStore) {
  CoordinatorHarness h;
  h.real_store = store_;
  h.start();
  h.message(core::ThreadId("t1"), "hello");
  EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:hello", "turn_started:a1"}));
  auto session = h.factory->next_session();
  const core::TurnId turn = expect_start(session->next_command()).turn_id;
  // One thought, two text deltas and the end of the turn; the expected events show the deltas
  // joined into the single message "Hi you" before the terminal event.
  session->push(ThoughtDelta{turn, 0, "reading"});
  session->push(TextDelta{turn, "Hi "});
  session->push(TextDelta{turn, "you"});
  session->push(TurnFinished{turn, core::TurnState::completed});
  EXPECT_EQ(h.next_core(5), (Strings{"turn_thought:0:reading", "turn_delta:Hi ", "turn_delta:you",
                                     "message_appended:Ada:Hi you", "turn_terminal:completed"}));
  // The Refresh is answered with a snapshot, the next core event; after the stop it is compared
  // with what load_snapshot reads back, so clients and store must agree.
  h.send(core::client_command::Refresh{});
  auto live = h.next_core_event();
  ASSERT_TRUE(live.has_value());
  h.stop();

  auto stored = store_->load_snapshot();
  ASSERT_TRUE(stored.has_value());
  const core::WorkspaceSnapshot& published = std::get<core::core_event::Snapshot>(*live).snapshot;
  EXPECT_EQ(stored->messages, published.messages);
  EXPECT_EQ(stored->turns, published.turns);
  EXPECT_EQ(stored->thoughts, published.thoughts);
  ASSERT_EQ(stored->turns.size(), 1u);
  EXPECT_EQ(stored->turns[0].state, core::TurnState::completed);
  auto attributions = store_->load_message_attributions();
  ASSERT_TRUE(attributions.has_value());
  // The test expects two attributions, as many as the messages appended above.
  EXPECT_EQ(attributions->size(), 2u);
}

TEST_F(RealStoreRoad, RestartRepairsTheInterruptedTurnAndResumesTheTeamQueue) {
  {
    CoordinatorHarness h;
    h.real_store = store_;
    h.start();
    h.message(core::ThreadId("team1"), "@Ada @Bo hi");
    EXPECT_EQ(h.next_core(2), (Strings{"message_appended:user:@Ada @Bo hi", "turn_started:a1"}));
    // The daemon stops while Ada answers.
  }
  CoordinatorHarness h;
  h.real_store = open();
  ASSERT_TRUE(h.try_start().has_value());
  // After the restart the first event is the snapshot, and its only turn, Ada's, is now
  // interrupted.
  auto first = h.next_core_event();
  ASSERT_TRUE(first.has_value());
  const core::WorkspaceSnapshot& snapshot = std::get<core::core_event::Snapshot>(*first).snapshot;
  ASSERT_EQ(snapshot.turns.size(), 1u);
  EXPECT_EQ(snapshot.turns[0].state, core::TurnState::interrupted);
  // Bo was still queued: Bo answers now, with the whole conversation.
  EXPECT_EQ(h.next_core(), "turn_started:a2");
  EXPECT_EQ(h.next_cross(), "queue_changed:[] spoken:[]");
  auto session = h.factory->next_session();
  // Bo's StartTurn carries the conversation, here the user's message after the line "[You]".
  EXPECT_EQ(expect_start(session->next_command()).text, "[You]\n@Ada @Bo hi");
}

}  // namespace
}  // namespace jov::coordinator::testing
