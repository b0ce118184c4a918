// The one harness of the coordinator's tests: runs a real coordinator task on
// a two-thread runtime, over the in-memory store double or a SQLite store in
// a scratch directory (`Backing`), seen through `FaultyStore`
// (faulty_store.h) which records calls and fails chosen ones, and over the
// scripted session factory (scripted_factory.h). A test talks to the
// coordinator only through its queues.
//
// Two ways to read what it publishes, over the same queues:
//   - one event at a time (`next_core`, `next_cross`), described as short
//     texts ("turn_started:a1", "message_appended:Ada:hi", "error:...") so a
//     test can compare whole sequences;
//   - everything one input published (`step`, `settle`, `wait_for`), as the
//     events themselves (`Published`).
//
// Waiting for the coordinator to go idle has one form, `settle`: the
// coordinator takes client and management commands from one queue in the
// order they were sent, so it sends one refused command (a message to an
// unknown thread, which publishes only its "error" and changes nothing) and
// collects until that refusal came. Everything sent before it has then been
// handled and published in full. Provider events come through the sessions'
// own queues and are awaited with `wait_for`. Every wait is bounded and
// fails the test instead of hanging it; nothing sleeps to order anything.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/overloaded.h"
#include "json/write.h"
#include "coordinator/coordinator.h"
#include "core/store.h"
#include "rt/channel.h"
#include "rt/runtime.h"
#include "store/sqlite_store.h"
#include "coordinator_fake_store.h"
#include "faulty_store.h"
#include "scripted_factory.h"

namespace jov::coordinator::testing {

// The state's wire name ("running", "completed", ...).
inline std::string state_name(core::TurnState s) {
  const std::string quoted = json::to_text(s);
  return quoted.substr(1, quoted.size() - 2);
}

inline std::string author_name(const core::Author& author) {
  return std::visit(base::Overloaded{[](const core::Author::UserWithId&) { return std::string("user"); },
                                     [](const core::Author::Agent& a) { return a.label; },
                                     [](const core::Author::System&) { return std::string("system"); }},
                    author.value);
}

inline std::string describe(const core::CoreEvent& event) {
  using namespace core::core_event;
  return std::visit(base::Overloaded{
                        [](const Snapshot&) { return std::string("snapshot"); },
                        [](const AgentCreated& e) { return "agent_created:" + e.agent.name; },
                        [](const ThreadCreated& e) { return "thread_created:" + e.thread.title; },
                        [](const MessageAppended& e) {
                          return "message_appended:" + author_name(e.message.author) + ":" + e.message.body;
                        },
                        [](const TurnStarted& e) { return "turn_started:" + e.turn.agent_id.str(); },
                        [](const TurnDelta& e) { return "turn_delta:" + e.text; },
                        [](const TurnThought& e) { return fmt::format("turn_thought:{}:{}", e.section, e.text); },
                        [](const TurnActivity& e) { return "turn_activity:" + e.message; },
                        [](const TurnTerminal& e) { return "turn_terminal:" + state_name(e.turn.state); },
                        [](const PermissionRequested& e) { return "permission_requested:" + e.permission.id.str(); },
                        [](const PermissionResolved& e) {
                          return fmt::format("permission_resolved:{}:{}", e.permission_id,
                                             e.decision == core::PermissionDecision::deny ? "deny" : "allow_once");
                        },
                        [](const Error& e) { return "error:" + e.message; },
                    },
                    event);
}

inline std::string join_ids(const std::vector<core::AgentId>& ids) {
  std::string out;
  for (const core::AgentId& id : ids) out += (out.empty() ? "" : ",") + id.str();
  return out;
}

inline std::string describe(const core::CrossBotEvent& event) {
  using namespace core::cross_bot_event;
  return std::visit(
      base::Overloaded{
          [](const QueueChanged& e) {
            std::string queue;
            for (const core::QueuedResponder& r : e.responders) {
              queue += fmt::format("{}{}@{}", queue.empty() ? "" : ",", r.agent_id, r.hop);
            }
            return fmt::format("queue_changed:[{}] spoken:[{}]", queue, join_ids(e.spoken));
          },
          [](const TeamHeld& e) {
            return fmt::format("team_held:held[{}] released[{}]", join_ids(e.held), join_ids(e.released));
          },
          [](const DelegationUpdated& e) { return fmt::format("delegation_updated:{}", e.delegation.id); },
          [](const ViewerThreadStateChanged& e) { return fmt::format("viewer_thread_state_changed:{}", e.user_id); },
          [&](const auto&) { return std::string(core::cross_bot_event::type_name(event)); },
      },
      event);
}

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

// Where the coordinator's records live in a test.
enum class Backing { fake, sqlite };

class CoordinatorHarness {
 public:
  explicit CoordinatorHarness(Backing backing = Backing::fake) {
    if (backing == Backing::fake) return;
    faults->set_failure_text("injected failure");
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "vize-coord-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    auto opened = store::SqliteStore::open((dir_ / "jov.sqlite").string());
    if (!opened) {
      ADD_FAILURE() << opened.error().to_string();
      return;
    }
    real_store = std::shared_ptr<core::Store>(std::move(*opened));
  }
  CoordinatorHarness(const CoordinatorHarness&) = delete;
  CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;
  ~CoordinatorHarness() {
    stop();
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // The store underneath the fault wrapper: seeds records before `start`
  // and reads the outcome.
  core::Store& db() { return real_store ? *real_store : *store; }
  // The scratch directory of a SQLite-backed harness (empty for the fake).
  const std::filesystem::path& dir() const { return dir_; }

  // Builds the coordinator over the store and starts its task.
  std::expected<void, core::CoreError> try_start(std::optional<std::filesystem::path> workspace_root = std::nullopt) {
    auto [events_tx, events_rx] = rt::channel<core::CoreEvent>(runtime.executor(), 4096);
    faults->inner = real_store ? real_store : std::shared_ptr<core::Store>(store);
    auto built = Coordinator::create(runtime.executor(), faults, factory, std::move(events_tx));
    if (!built) return std::unexpected(built.error());
    if (workspace_root) (*built)->with_workspace_root(*workspace_root);
    core_rx_.emplace(std::move(events_rx));
    cross_rx_.emplace((*built)->take_cross_bot_events());
    started_.emplace(Coordinator::spawn_with_cross_bot(std::move(*built)));
    return {};
  }
  // Starts (with agent workspaces under "agents" of the scratch directory
  // when asked), settles, and returns what the start-up published: its
  // first core event is the snapshot.
  Published start(bool with_workspaces = false) {
    auto started = try_start(with_workspaces ? std::optional(dir_ / "agents") : std::nullopt);
    if (!started) {
      ADD_FAILURE() << started.error().to_string();
      return {};
    }
    Published out = settle();
    EXPECT_TRUE(!out.core.empty() && std::holds_alternative<core::core_event::Snapshot>(out.core.front()))
        << "the start-up did not begin with a snapshot";
    return out;
  }

  // Queue a client command or a management command; both go on the
  // coordinator's one command queue.
  void send(core::CoreCommand command) {
    auto sent = started_->commands.try_send(std::move(command));
    ASSERT_TRUE(sent.has_value()) << "the command queue refused a client command";
  }
  void send_cross(core::CrossBotCommand command) {
    auto sent = started_->commands.try_send(std::move(command));
    ASSERT_TRUE(sent.has_value()) << "the command queue refused a management command";
  }
  void message(const core::ThreadId& thread, std::string body, std::vector<core::AgentId> mentions = {},
               bool all = false) {
    send(core::client_command::SendUserMessage{thread, std::move(body), std::move(mentions), all, std::nullopt, {}});
  }

  // --- one event at a time ---------------------------------------------

  // The next core event, described; "(none)" after failing the test.
  std::string next_core() {
    auto event = next_core_event();
    return event ? describe(*event) : std::string("(none)");
  }
  std::optional<core::CoreEvent> next_core_event() {
    if (!core_buf_.empty()) return take_front(core_buf_);
    auto event = receive(runtime.executor(), *core_rx_);
    if (!event) ADD_FAILURE() << "no core event came";
    return event;
  }
  std::vector<std::string> next_core(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next_core());
    return out;
  }
  std::string next_cross() {
    auto event = next_cross_event();
    return event ? describe(*event) : std::string("(none)");
  }
  std::optional<core::CrossBotEvent> next_cross_event() {
    if (!cross_buf_.empty()) return take_front(cross_buf_);
    auto event = receive(runtime.executor(), *cross_rx_);
    if (!event) ADD_FAILURE() << "no cross-bot event came";
    return event;
  }
  std::vector<std::string> next_cross(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next_cross());
    return out;
  }
  // Settles and expects no core event beyond those the test already read;
  // cross-bot events published meanwhile stay readable.
  void fence() {
    Published out = settle();
    std::vector<std::string> unread;
    for (const core::CoreEvent& e : out.core) unread.push_back(describe(e));
    EXPECT_EQ(unread, std::vector<std::string>{}) << "core events nobody read";
    for (core::CrossBotEvent& e : out.cross) cross_buf_.push_back(std::move(e));
  }
  // The events already published, without waiting.
  std::vector<std::string> pending_core() {
    std::vector<std::string> out;
    while (auto event = take_core()) out.push_back(describe(*event));
    return out;
  }
  std::vector<std::string> pending_cross() {
    std::vector<std::string> out;
    while (auto event = take_cross()) out.push_back(describe(*event));
    return out;
  }

  // --- everything one input published ----------------------------------

  // Sends one management command; returns everything published until the
  // coordinator settled.
  Published step(core::CrossBotCommand command) {
    if (!started_->commands.try_send(std::move(command))) ADD_FAILURE() << "command queue refused a command";
    return settle();
  }

  // Everything published (and not yet read) until the command queue has
  // been worked off up to now.
  Published settle() {
    ++barriers_;
    const core::ThreadId marker(fmt::format("barrier-{}", barriers_));
    const std::string text = core::CoreError::unknown_thread(marker).to_string();
    send(core::client_command::SendUserMessage{marker, "barrier", {}, false, std::nullopt, {}});
    bool seen = false;
    Published out = wait_for([&](Published& p) {
      for (auto it = p.core.begin(); it != p.core.end();) {
        const auto* err = std::get_if<core::core_event::Error>(&*it);
        if (err != nullptr && err->message == text) {
          seen = true;
          it = p.core.erase(it);
        } else {
          ++it;
        }
      }
      return seen;
    });
    if (!seen) ADD_FAILURE() << "the coordinator did not settle";
    // The cross-bot events published before the markers were handled are
    // in their queue by now.
    while (auto e = take_cross()) out.cross.push_back(std::move(*e));
    return out;
  }

  // Collects what is published until `done` holds for it (at most 10 s);
  // returns it. `done` may remove events it consumed.
  Published wait_for(const std::function<bool(Published&)>& done) {
    Published out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (true) {
      while (auto e = take_core()) out.core.push_back(std::move(*e));
      while (auto e = take_cross()) out.cross.push_back(std::move(*e));
      if (done(out)) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the coordinator did not publish what was waited for";
        break;
      }
      // Polled: a timed receive may drop the value it lost the race with.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
  }

  // Waits for `done` and then settles.
  Published wait_then_settle(const std::function<bool(Published&)>& done) {
    Published out = wait_for(done);
    out.append(settle());
    return out;
  }

  // The workspace as the store holds it.
  core::WorkspaceSnapshot stored() {
    auto s = db().load_snapshot();
    if (!s) ADD_FAILURE() << s.error().to_string();
    return s ? std::move(*s) : core::WorkspaceSnapshot{};
  }

  // Closes the command queue and waits for the task to end.
  void stop() {
    if (!started_) return;
    rt::Task<void> task = started_->task;
    started_.reset();
    auto ended = rt::block_on(runtime.executor(), task.join_for(kTestWait));
    EXPECT_TRUE(ended.has_value()) << "coordinator task did not end";
  }

  rt::Runtime runtime{2};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  // The SQLite store of `Backing::sqlite`; set by hand, the coordinator works
  // on this store instead of the fake.
  std::shared_ptr<core::Store> real_store;
  // What the coordinator sees: the store through a wrapper that records
  // calls and fails chosen ones.
  std::shared_ptr<FaultyStore> faults = std::make_shared<FaultyStore>();
  std::shared_ptr<ScriptedFactory> factory =
      std::make_shared<ScriptedFactory>(runtime.executor(), [](const std::string& fault) { ADD_FAILURE() << fault; });

 private:
  template <class T>
  static std::optional<T> take_front(std::deque<T>& q) {
    std::optional<T> out(std::move(q.front()));
    q.pop_front();
    return out;
  }
  std::optional<core::CoreEvent> take_core() {
    if (!core_buf_.empty()) return take_front(core_buf_);
    auto e = core_rx_->try_recv();
    if (!e) return std::nullopt;
    return std::move(*e);
  }
  std::optional<core::CrossBotEvent> take_cross() {
    if (!cross_buf_.empty()) return take_front(cross_buf_);
    auto e = cross_rx_->try_recv();
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  std::filesystem::path dir_;
  std::optional<rt::Receiver<core::CoreEvent>> core_rx_;
  std::optional<rt::Receiver<core::CrossBotEvent>> cross_rx_;
  std::deque<core::CoreEvent> core_buf_;  // published, read by `settle` and not yet by the test
  std::deque<core::CrossBotEvent> cross_buf_;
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
inline void expect_refusals(CoordinatorHarness& h, const std::vector<RefusalCase>& cases) {
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    h.faults->fail_only(c.failing);
    Published p = h.step(c.command());
    h.faults->heal_all();
    EXPECT_EQ(p.errors(), std::vector<std::string>{c.message});
    std::optional<core::ThreadId> thread;
    if (c.thread) thread = core::ThreadId(*c.thread);
    EXPECT_EQ(p.error_threads(), std::vector<std::optional<core::ThreadId>>{thread});
    EXPECT_EQ(p.core.size(), 1u);
    EXPECT_TRUE(p.cross.empty());
  }
}

// Records for seeding a store before `start`.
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

// The turn a StartTurn command names; fails the test for any other command.
inline core::provider_command::StartTurn expect_start(const core::ProviderCommand& command) {
  if (const auto* start = std::get_if<core::provider_command::StartTurn>(&command)) return *start;
  ADD_FAILURE() << "expected StartTurn, got command #" << command.index();
  return {};
}

}  // namespace jov::coordinator::testing
