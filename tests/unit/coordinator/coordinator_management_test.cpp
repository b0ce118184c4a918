// Management commands on a running coordinator: thread and team updates and
// thread deletion.
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "seeded_fixture.h"

namespace jov::coordinator::testing {
namespace {

// Drives a running coordinator with thread-update, team-update and thread-deletion commands, and
// checks both what it publishes and what ends up in the store. Small builders make a command for a
// thread id with the test person as actor, and `find` and `member_ids` read records back out of a
// store snapshot. ThreadUpdates seeds three agents, two folders, a direct and a team thread with
// one message each, then starts the coordinator. Its refusals run as a table and must leave the
// stored threads as they were. ThreadDeletion seeds only agents and threads and lets each test
// start the coordinator, with or without agent workspaces.
core::cross_bot::UpdateThread update_of(std::string_view thread) {
  core::cross_bot::UpdateThread u;
  u.thread_id = core::ThreadId(thread);
  u.actor = person();
  return u;
}

// Builds the team-level command, the only one here that carries a default responder; sent to the
// direct thread d it is refused with "not a team".
core::cross_bot::UpdateTeam team_update_of(std::string_view thread) {
  core::cross_bot::UpdateTeam u;
  u.thread_id = core::ThreadId(thread);
  u.actor = person();
  return u;
}

// Linear scan by id string. It returns a copy, so a caller can edit it into an expected record,
// and nullopt when the id is absent, as after a deletion.
std::optional<core::ThreadRecord> find(const core::WorkspaceSnapshot& s, std::string_view id) {
  for (const core::ThreadRecord& t : s.threads) {
    if (t.id.str() == id) return t;
  }
  return std::nullopt;
}

// Renders each member as id@position in stored order, so one comparison checks both order and
// numbering, e.g. {"c@0", "a@1", "b@2"}.
std::vector<std::string> member_ids(const core::ThreadRecord& t) {
  std::vector<std::string> out;
  for (const core::TeamMemberRecord& m : t.members) out.push_back(fmt::format("{}@{}", m.agent_id, m.position));
  return out;
}

// Agents Ada (a), Bo (b) and Cy (c); direct thread d of Ada; team t of a, b,
// c; folders fa (Ada's) and fb (Bo's); one message in each thread.
class ThreadUpdates : public SeededTest {
 protected:
  // Seeding comes before start so the coordinator finds these records when it starts. One message
  // per thread lets the pinned-message case point d at t's message.
  void SetUp() override {
    seed({.agents = {fake_agent("a", "Ada"), fake_agent("b", "Bo"), fake_agent("c", "Cy")},
          .folders = {folder("fa", "a", "Work"), folder("fb", "b", "Play")},
          .threads = {direct_thread("d", "a"), team_thread("t", {"a", "b", "c"})},
          .messages = {user_message("m-d", "d", "hi"), user_message("m-t", "t", "hello")}});
    h.start();
  }
};

TEST_F(ThreadUpdates, EveryRefusalPublishesOneErrorForTheThreadAndChangesNothing) {
  // Each case builds a fresh command and gives the thread its error must name and the exact error
  // text; only the last case also makes the store's save_thread fail.
  const std::vector<RefusalCase> cases = {
      {"unknown thread", [] { return update_of("nope"); }, "nope", "unknown thread: nope"},
      {"blank title",
       [] {
         auto u = update_of("d");
         u.title = " \t ";
         return u;
       },
       "d", "invalid input: thread title must not be empty"},
      {"description on a direct thread, even empty",
       [] {
         auto u = update_of("d");
         // An empty string still counts as a description being given, so a direct thread refuses
         // it, while on a team a blank description clears the field instead.
         u.description = "";
         return u;
       },
       "d", "invalid input: description is only supported for teams"},
      {"description of 121 characters",
       [] {
         auto u = update_of("t");
         // Padded to 125 characters; the trimmed 121 exceed the limit of 120. The 120-character
         // case in the next test passes with the same padding, so trimming happens before the
         // length check.
         u.description = "  " + std::string(121, 'x') + "  ";
         return u;
       },
       "t", "invalid input: team description must be at most 120 characters"},
      {"unknown folder, after a valid title",
       [] {
         auto u = update_of("d");
         // The title is valid, so the refusal comes from the folder alone, and the whole command
         // is dropped, title included.
         u.title = "New title";
         u.folder_id = core::ThreeWay<core::FolderId>::set(core::FolderId("nope"));
         return u;
       },
       "d", "no such folder nope"},
      {"folder of another agent",
       [] {
         auto u = update_of("d");
         u.folder_id = core::ThreeWay<core::FolderId>::set(core::FolderId("fb"));
         return u;
       },
       "d", "folder fb belongs to agent b, not a"},
      {"folder not of the team's first member",
       [] {
         // For a team the folder's owner is compared with the first member, a, so Bo's folder gets
         // the same text as on Ada's direct thread.
         auto u = update_of("t");
         u.folder_id = core::ThreeWay<core::FolderId>::set(core::FolderId("fb"));
         return u;
       },
       "t", "folder fb belongs to agent b, not a"},
      {"link with another scheme",
       [] {
         auto u = update_of("d");
         u.link_url = core::ThreeWay<std::string>::set("ftp://example.com/x");
         return u;
       },
       "d", "link scheme \"ftp\" is not allowed; only http and https links are supported"},
      {"pinned message of another thread",
       [] {
         auto u = update_of("d");
         u.pinned_message_id = core::ThreeWay<core::MessageId>::set(core::MessageId("m-t"));
         return u;
       },
       "d", "message m-t does not belong to thread d"},
      {"default responder of a direct thread",
       [] {
         auto u = team_update_of("d");
         u.default_responder = core::AgentId("a");
         return u;
       },
       "d", "invalid input: not a team"},
      {"default responder not a member",
       [] {
         auto u = team_update_of("t");
         // The valid title alongside shows that a bad responder refuses the whole command.
         u.title = "Renamed";
         u.default_responder = core::AgentId("zed");
         return u;
       },
       "t", "invalid input: default responder zed is not a team member"},
      {"store refuses the thread",
       [] {
         auto u = update_of("t");
         // The title is valid; the only failure is the injected save_thread fault.
         u.title = "Renamed";
         return u;
       },
       "t",
       "storage error: injected failure",
       {"save_thread"}},
  };
  // Taken before any refusal so the stored threads can be compared once all cases have run.
  const core::WorkspaceSnapshot before = h.stored();
  expect_refusals(h, cases);
  EXPECT_EQ(h.stored().threads, before.threads);
  // Nothing of the refused commands stayed in memory either: a later valid
  // update starts from the old record.
  auto u = update_of("d");
  // Pinning d must publish the seeded record with only pinned changed; a refused title or folder
  // kept in memory would show up in this record.
  u.pinned = true;
  Published p = h.step(u);
  auto updated = p.all_cross<core::cross_bot_event::ThreadUpdated>();
  ASSERT_EQ(updated.size(), 1u);
  core::ThreadRecord expected = *find(before, "d");
  expected.pinned = true;
  EXPECT_EQ(updated[0].thread, expected);
}

TEST_F(ThreadUpdates, TeamUpdateSetsEveryFieldAndPublishesThreadThenTeam) {
  // Title and description are padded to check trimming; the link checks that scheme and host are
  // lower-cased while path and query keep their case.
  auto u = update_of("t");
  u.title = "  Crew  ";
  u.description = "  " + std::string(120, 'd') + "  ";
  u.pinned = true;
  u.archived = true;
  u.folder_id = core::ThreeWay<core::FolderId>::set(core::FolderId("fa"));
  u.link_url = core::ThreeWay<std::string>::set("  HTTPS://Example.COM/Path?q=1  ");
  u.pinned_message_id = core::ThreeWay<core::MessageId>::set(core::MessageId("m-t"));
  Published p = h.step(u);
  // A successful update publishes no core event, only the two cross-bot events, thread first.
  EXPECT_TRUE(p.core.empty());
  EXPECT_EQ(p.cross_types(), (std::vector<std::string>{"thread_updated", "team_updated"}));

  std::optional<core::ThreadRecord> saved = find(h.stored(), "t");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->title, "Crew");
  EXPECT_EQ(saved->description, std::string(120, 'd'));
  EXPECT_TRUE(saved->pinned);
  ASSERT_TRUE(saved->archived_at_ms.has_value());
  EXPECT_EQ(saved->folder_id, core::FolderId("fa"));
  EXPECT_EQ(saved->link_url, "https://example.com/Path?q=1");
  EXPECT_EQ(saved->pinned_message_id, core::MessageId("m-t"));
  // TeamUpdated carries the record exactly as it was saved.
  EXPECT_EQ(p.all_cross<core::cross_bot_event::TeamUpdated>().at(0).thread, *saved);
  // Kept to show that archiving a thread that is already archived does not change its stamp.
  const std::uint64_t first_archive = *saved->archived_at_ms;

  // Archiving again keeps the first instant; the blank description, the
  // clears and the keeps do what they say.
  auto again = update_of("t");
  again.archived = true;
  // A blank description clears the field on a team, where on a direct thread any description is
  // refused.
  again.description = "   ";
  again.folder_id = core::ThreeWay<core::FolderId>::clear();
  again.link_url = core::ThreeWay<std::string>::clear();
  again.pinned_message_id = core::ThreeWay<core::MessageId>::clear();
  p = h.step(again);
  EXPECT_EQ(p.cross_types(), (std::vector<std::string>{"thread_updated", "team_updated"}));
  saved = find(h.stored(), "t");
  EXPECT_EQ(saved->archived_at_ms, first_archive);
  EXPECT_EQ(saved->description, std::nullopt);
  EXPECT_EQ(saved->folder_id, std::nullopt);
  EXPECT_EQ(saved->link_url, std::nullopt);
  EXPECT_EQ(saved->pinned_message_id, std::nullopt);
  // The command carries no title, so the trimmed "Crew" survives.
  EXPECT_EQ(saved->title, "Crew");

  auto unarchive = update_of("t");
  // archived=false removes the archive stamp altogether.
  unarchive.archived = false;
  h.step(unarchive);
  EXPECT_EQ(find(h.stored(), "t")->archived_at_ms, std::nullopt);
}

TEST_F(ThreadUpdates, DirectThreadUpdatePublishesOnlyThreadUpdated) {
  Published p = h.step(update_of("d"));  // no field: saved and published unchanged
  EXPECT_EQ(p.cross_types(), std::vector<std::string>{"thread_updated"});
  // Ada's own folder is accepted on her direct thread, and the update still publishes no
  // team_updated.
  auto f = update_of("d");
  f.folder_id = core::ThreeWay<core::FolderId>::set(core::FolderId("fa"));
  p = h.step(f);
  EXPECT_EQ(p.cross_types(), std::vector<std::string>{"thread_updated"});
  EXPECT_EQ(find(h.stored(), "d")->folder_id, core::FolderId("fa"));
}

TEST_F(ThreadUpdates, DefaultResponderMovesToTheFrontAndTitleAloneChangesNothingElse) {
  auto u = team_update_of("t");
  // c moves to the front and the others keep their old order behind it: a@0, b@1, c@2 becomes c@0,
  // a@1, b@2.
  u.default_responder = core::AgentId("c");
  Published p = h.step(u);
  EXPECT_EQ(p.cross_types(), (std::vector<std::string>{"thread_updated", "team_updated"}));
  EXPECT_EQ(member_ids(*find(h.stored(), "t")), (std::vector<std::string>{"c@0", "a@1", "b@2"}));

  // Read after the reorder, so the comparison shows that a title-only team update leaves the
  // members and every other field unchanged.
  const core::ThreadRecord before = *find(h.stored(), "t");
  auto title = team_update_of("t");
  title.title = "Only the title";
  h.step(title);
  core::ThreadRecord expected = before;
  expected.title = "Only the title";
  EXPECT_EQ(*find(h.stored(), "t"), expected);
}

// Thread deletion.

class ThreadDeletion : public SeededTest {
 protected:
  void SetUp() override {
    // The coordinator is not started here, so each test can choose start with or without
    // workspaces.
    seed({.agents = {fake_agent("a", "Ada"), fake_agent("b", "Bo")},
          .threads = {direct_thread("d", "a"), team_thread("t", {"a", "b"})}});
  }
};

TEST_F(ThreadDeletion, RefusesUnknownAndBusyThreadsThenDeletesWhenTheTurnEnded) {
  h.start();
  Published p = h.step(core::cross_bot::DeleteThread{core::ThreadId("nope"), person()});
  EXPECT_EQ(p.errors(), std::vector<std::string>{"unknown thread: nope"});

  // A person's message starts Ada's turn in d.
  h.step(core::cross_bot::PostMessage{core::ThreadId("d"), "hello", {}, false, std::nullopt, {}, person()});
  // Waits until the scripted session for a exists and has been asked to start a turn, then lets
  // the coordinator finish its current input.
  h.wait_then_settle([&](const Published&) {
    auto* s = h.factory->session_of(core::AgentId("a"));
    return s != nullptr && !s->started_turns().empty();
  });
  // Deletion during a running turn is refused for thread d, publishes nothing cross-bot, and
  // leaves the record in the store.
  p = h.step(core::cross_bot::DeleteThread{core::ThreadId("d"), person()});
  EXPECT_EQ(p.errors(), std::vector<std::string>{"thread d is busy; a turn is already running"});
  EXPECT_EQ(p.error_threads(), std::vector<std::optional<core::ThreadId>>{core::ThreadId("d")});
  EXPECT_TRUE(p.cross.empty());
  ASSERT_TRUE(find(h.stored(), "d").has_value());

  auto* session = h.factory->session_of(core::AgentId("a"));
  // Plays the provider side and completes the started turn; the wait below ends once the
  // coordinator publishes TurnTerminal, and then d is no longer busy.
  session->push(core::provider_event::TurnFinished{session->started_turns().at(0), core::TurnState::completed});
  h.wait_then_settle([](const Published& q) { return !q.all_core<core::core_event::TurnTerminal>().empty(); });

  // Deletion now publishes only thread_deleted, shuts down a's session once, and removes the
  // thread and every message of d from the store.
  p = h.step(core::cross_bot::DeleteThread{core::ThreadId("d"), person()});
  EXPECT_TRUE(p.core.empty());
  EXPECT_EQ(p.cross_types(), std::vector<std::string>{"thread_deleted"});
  EXPECT_EQ(session->count<core::provider_command::Shutdown>(), 1u);
  const core::WorkspaceSnapshot after = h.stored();
  EXPECT_FALSE(find(after, "d").has_value());
  for (const core::MessageRecord& m : after.messages) EXPECT_NE(m.thread_id, core::ThreadId("d"));

  // The thread is gone, so a second deletion is refused as unknown.
  p = h.step(core::cross_bot::DeleteThread{core::ThreadId("d"), person()});
  EXPECT_EQ(p.errors(), std::vector<std::string>{"unknown thread: d"});
}

TEST_F(ThreadDeletion, RemovesTheTeamDirectoryAndTheDirectThreadsData) {
  // Workspaces under "agents" are enabled so that the direct thread's attachment directory inside
  // Ada's workspace is part of the deletion.
  h.start(/*with_workspaces=*/true);
  const std::filesystem::path team_dir = h.dir() / "teams" / "t";
  const std::filesystem::path attachments = h.dir() / "agents" / "a" / ".jov" / "attachments" / "d";
  // Creates the two directories the deletions must remove: the team's under teams/t and d's
  // attachments under Ada's workspace.
  std::filesystem::create_directories(team_dir);
  std::filesystem::create_directories(attachments);

  EXPECT_EQ(h.step(core::cross_bot::DeleteThread{core::ThreadId("t"), person()}).cross_types(),
            std::vector<std::string>{"thread_deleted"});
  EXPECT_FALSE(std::filesystem::exists(team_dir));
  EXPECT_EQ(h.step(core::cross_bot::DeleteThread{core::ThreadId("d"), person()}).cross_types(),
            std::vector<std::string>{"thread_deleted"});
  EXPECT_FALSE(std::filesystem::exists(attachments));
  // Only the thread's attachment directory goes; Ada's workspace stays.
  EXPECT_TRUE(std::filesystem::exists(h.dir() / "agents" / "a"));
}

TEST_F(ThreadDeletion, StoreFailureKeepsTheThread) {
  h.start();
  // Only delete_thread fails, and faults are healed before the next command so the retry runs
  // against a working store.
  h.faults->fail_only({"delete_thread"});
  Published p = h.step(core::cross_bot::DeleteThread{core::ThreadId("t"), person()});
  h.faults->heal_all();
  EXPECT_EQ(p.errors(), std::vector<std::string>{"storage error: injected failure"});
  EXPECT_TRUE(p.cross.empty());
  // Still live: the next deletion goes through.
  EXPECT_EQ(h.step(core::cross_bot::DeleteThread{core::ThreadId("t"), person()}).cross_types(),
            std::vector<std::string>{"thread_deleted"});
}

}  // namespace
}  // namespace jov::coordinator::testing
