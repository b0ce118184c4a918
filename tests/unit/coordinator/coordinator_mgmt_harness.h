// A running coordinator for in-process tests of the management commands and
// the delegation machinery.
//
// The coordinator works on a real SQLite store in a scratch directory, seen
// through `FaultyStore` (faulty_store.h), which can fail chosen operations.
// Provider sessions come from `ScriptedFactory` (scripted_factory.h): each
// session records the commands it is sent, and the test plays the session's
// side by pushing provider events into it.
//
// Everything runs on one io_context driven by the test thread. `step` sends
// one management command followed by a barrier (the cancellation of an
// unknown delegation, which publishes only its "error" event and changes
// nothing) on the same queue, and runs the loop until the barrier's event
// arrives: everything the command published is then in the queues. Order is
// only observable within each of the two event queues.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "coordinator/coordinator.h"
#include "core/store.h"
#include "rt/channel.h"
#include "store/sqlite_store.h"
#include "faulty_store.h"
#include "scripted_factory.h"

namespace jov::coordinator::mgmt_testing {

using testing::FaultyStore;
using testing::ScriptedFactory;
using testing::ScriptedSession;

// What the coordinator published during one step.
struct Published {
  std::vector<core::CoreEvent> core;
  std::vector<core::CrossBotEvent> cross;

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const core::CoreEvent& e : core) {
      if (const auto* err = std::get_if<core::core_event::Error>(&e)) out.push_back(err->message);
    }
    return out;
  }
  std::vector<std::optional<core::ThreadId>> error_threads() const {
    std::vector<std::optional<core::ThreadId>> out;
    for (const core::CoreEvent& e : core) {
      if (const auto* err = std::get_if<core::core_event::Error>(&e)) out.push_back(err->thread_id);
    }
    return out;
  }
  std::vector<std::string> core_types() const {
    std::vector<std::string> out;
    for (const core::CoreEvent& e : core) out.emplace_back(core::core_event::type_name(e));
    return out;
  }
  std::vector<std::string> cross_types() const {
    std::vector<std::string> out;
    for (const core::CrossBotEvent& e : cross) out.emplace_back(core::cross_bot_event::type_name(e));
    return out;
  }
  template <class E>
  std::vector<E> all_cross() const {
    std::vector<E> out;
    for (const core::CrossBotEvent& e : cross) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  template <class E>
  std::vector<E> all_core() const {
    std::vector<E> out;
    for (const core::CoreEvent& e : core) {
      if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }
  bool empty() const { return core.empty() && cross.empty(); }
  void append(Published&& more) {
    for (core::CoreEvent& e : more.core) core.push_back(std::move(e));
    for (core::CrossBotEvent& e : more.cross) cross.push_back(std::move(e));
  }
};

class Harness {
 public:
  Harness() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "vize-coord-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    auto opened = store::SqliteStore::open((dir_ / "jov.sqlite").string());
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return;
    }
    real_ = std::shared_ptr<core::Store>(std::move(*opened));
    store_ = std::make_shared<FaultyStore>(real_);
    store_->set_failure_text("injected failure");
  }

  ~Harness() {
    if (started_) {
      started_->commands = rt::Sender<core::CoreCommand>(nullptr);  // the coordinator ends with its command queue
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!started_->task.finished() && std::chrono::steady_clock::now() < deadline) {
        ctx_.run_one_for(std::chrono::milliseconds(10));
      }
    }
    started_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // The real store: seeds records before `start` and reads the outcome.
  core::Store& db() { return *real_; }
  FaultyStore& faults() { return *store_; }
  ScriptedFactory& factory() { return *factory_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Builds the coordinator from the store (with agent workspaces under
  // "agents" when asked) and runs its start-up; returns what it published.
  Published start(bool with_workspaces = false) {
    auto [core_tx, core_rx] = rt::channel<core::CoreEvent>(ctx_.get_executor(), 4096);
    core_rx_.emplace(std::move(core_rx));
    auto created = Coordinator::create(ctx_.get_executor(), store_, factory_, std::move(core_tx));
    if (!created) {
      ADD_FAILURE() << created.error().to_string();
      return {};
    }
    if (with_workspaces) (*created)->with_workspace_root(dir_ / "agents");
    cross_rx_.emplace((*created)->take_cross_bot_events());
    started_.emplace(Coordinator::spawn_with_cross_bot(std::move(*created)));
    return barrier();
  }

  // Sends one management command and returns everything published until
  // the command was handled.
  Published step(core::CrossBotCommand command) {
    if (!started_->cross_bot.try_send(std::move(command))) ADD_FAILURE() << "command queue refused a command";
    return barrier();
  }

  // Runs the coordinator until `done` holds for what was published since the
  // call (at most 10 s); returns it.
  Published wait_for(const std::function<bool(const Published&)>& done) {
    Published out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(out)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the coordinator did not publish what was waited for";
        break;
      }
      ctx_.run_one_for(std::chrono::milliseconds(5));
      drain(out);
    }
    return out;
  }

  // Waits for `wait_for` and then lets the coordinator finish the input it is
  // handling (a barrier).
  Published wait_then_settle(const std::function<bool(const Published&)>& done) {
    Published out = wait_for(done);
    out.append(barrier());
    return out;
  }

  // Everything published until the queue holds no more command before a
  // fresh barrier.
  Published barrier() {
    const std::string text = fmt::format("unknown delegation barrier-{}", ++barriers_);
    if (!started_->cross_bot.try_send(core::cross_bot::CancelDelegation{
            core::DelegationId(fmt::format("barrier-{}", barriers_)), "", std::nullopt})) {
      ADD_FAILURE() << "command queue refused the barrier";
    }
    Published out;
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "barrier not reached";
        break;
      }
      ctx_.run_one_for(std::chrono::milliseconds(5));
      drain(out);
      for (auto it = out.core.begin(); it != out.core.end(); ++it) {
        const auto* err = std::get_if<core::core_event::Error>(&*it);
        if (err != nullptr && err->message == text) {
          out.core.erase(it);
          seen = true;
          break;
        }
      }
    }
    return out;
  }

  core::WorkspaceSnapshot stored() {
    auto s = real_->load_snapshot();
    if (!s) ADD_FAILURE() << s.error().to_string();
    return s ? std::move(*s) : core::WorkspaceSnapshot{};
  }

 private:
  void drain(Published& out) {
    while (auto e = core_rx_->try_recv()) out.core.push_back(std::move(*e));
    while (auto e = cross_rx_->try_recv()) out.cross.push_back(std::move(*e));
  }

  boost::asio::io_context ctx_;
  std::filesystem::path dir_;
  std::shared_ptr<core::Store> real_;
  std::shared_ptr<FaultyStore> store_;
  std::shared_ptr<ScriptedFactory> factory_ =
      std::make_shared<ScriptedFactory>(ctx_.get_executor(), [](const std::string& fault) { ADD_FAILURE() << fault; });
  std::optional<rt::Receiver<core::CoreEvent>> core_rx_;
  std::optional<rt::Receiver<core::CrossBotEvent>> cross_rx_;
  std::optional<Coordinator::Started> started_;
  int barriers_ = 0;
};

// One management command that must be refused: the "error" text it
// publishes, the thread that event names (none for the workspace's own
// records) and the store operations failing while it runs.
struct RefusalCase {
  std::string name;
  std::function<core::CrossBotCommand()> command;
  std::optional<std::string> thread;
  std::string message;
  std::set<std::string> failing = {};
};

// Runs the cases one after the other: each publishes exactly one "error"
// event, with its text and thread, and nothing else.
inline void expect_refusals(Harness& h, const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    h.faults().fail_only(c.failing);
    Published p = h.step(c.command());
    h.faults().heal_all();
    EXPECT_EQ(p.errors(), std::vector<std::string>{c.message});
    std::optional<core::ThreadId> thread;
    if (c.thread) thread = core::ThreadId(*c.thread);
    EXPECT_EQ(p.error_threads(), std::vector<std::optional<core::ThreadId>>{thread});
    EXPECT_EQ(p.core.size(), 1u);
    EXPECT_TRUE(p.cross.empty());
  }
}

// Records for seeding the store before `Harness::start`.
inline core::AgentRecord fake_agent(std::string_view id, std::string_view name) {
  core::AgentRecord a;
  a.id = core::AgentId(id);
  a.name = std::string(name);
  a.kind = core::AgentKind::fake;
  a.config.value = core::AgentConfig::Fake{"echo"};
  return a;
}

inline core::ThreadRecord direct_thread(std::string_view id, std::string_view agent, std::string_view title = "DM") {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = std::string(title);
  t.kind = core::ThreadKind::direct;
  t.direct_agent = core::AgentId(agent);
  t.created_at_ms = 1000;
  return t;
}

inline core::ThreadRecord team_thread(std::string_view id, const std::vector<std::string_view>& members,
                                      std::string_view title = "Team") {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = std::string(title);
  t.kind = core::ThreadKind::team;
  for (std::size_t i = 0; i < members.size(); ++i) {
    t.members.push_back(core::TeamMemberRecord{core::AgentId(members[i]), static_cast<std::uint32_t>(i)});
  }
  t.created_at_ms = 1000;
  return t;
}

inline core::FolderRecord folder(std::string_view id, std::string_view agent, std::string_view name,
                                 std::uint32_t position = 0) {
  return core::FolderRecord{core::FolderId(id), core::AgentId(agent), std::string(name), std::nullopt, position};
}

inline core::MessageRecord user_message(std::string_view id, std::string_view thread, std::string_view body) {
  core::MessageRecord m;
  m.id = core::MessageId(id);
  m.thread_id = core::ThreadId(thread);
  m.author = core::Author::user(core::UserId("u1"));
  m.body = std::string(body);
  m.created_at_ms = 2000;
  return m;
}

// Fails the test when a seeding write fails.
template <class T>
void seeded(const core::StoreResult<T>& result) {
  if (!result) ADD_FAILURE() << "seeding failed: " << result.error().to_string();
}

inline core::UserRef person(std::string_view user = "u1") { return core::UserRef{std::nullopt, core::UserId(user)}; }

}  // namespace jov::coordinator::mgmt_testing
