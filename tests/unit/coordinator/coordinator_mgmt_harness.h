// A running coordinator for in-process tests of the management commands and
// the delegation machinery.
//
// The coordinator works on a real SQLite store in a scratch directory, seen
// through `FaultyStore`, which can fail chosen operations. Provider sessions
// come from `ScriptedFactory`: each session records the commands it is sent,
// and the test plays the session's side by pushing provider events into it.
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

namespace jov::coordinator::mgmt_testing {

// Forwards every call to the real store, except the operations named in
// `failing`, which fail with the Storage error "injected failure" and write
// nothing.
class FaultyStore final : public core::Store {
 public:
  explicit FaultyStore(std::shared_ptr<core::Store> inner) : inner_(std::move(inner)) {}

  std::set<std::string> failing;

#define VIZE_FORWARD(Result, name, params, args) \
  core::StoreResult<Result> name params override {     \
    if (failing.contains(#name)) return fail();  \
    return inner_->name args;                    \
  }
  VIZE_FORWARD(void, save_agent, (const core::AgentRecord& a), (a))
  VIZE_FORWARD(void, save_thread, (const core::ThreadRecord& t), (t))
  VIZE_FORWARD(void, delete_thread, (const core::ThreadId& id), (id))
  VIZE_FORWARD(void, delete_agent,
               (const core::AgentId& id, const std::vector<core::ThreadId>& direct, const std::vector<core::ThreadRecord>& teams),
               (id, direct, teams))
  VIZE_FORWARD(void, append_message, (const core::MessageRecord& m), (m))
  VIZE_FORWARD(void, save_turn, (const core::TurnRecord& t), (t))
  VIZE_FORWARD(void, save_permission, (const core::PermissionRecord& p), (p))
  VIZE_FORWARD(core::WorkspaceSnapshot, load_snapshot, (), ())
  VIZE_FORWARD(void, save_thought, (const core::ThoughtRecord& t), (t))
  VIZE_FORWARD(core::ThoughtTrail, load_thoughts, (const core::TurnId& t), (t))
  VIZE_FORWARD(std::vector<core::TurnId>, prune_thoughts, (const core::ThreadId& t, std::uint32_t keep), (t, keep))
  VIZE_FORWARD(std::optional<core::ThreadScope>, thread_scope, (const core::ThreadId& t), (t))
  VIZE_FORWARD(void, save_provider, (const core::ProviderRecord& p), (p))
  VIZE_FORWARD(void, delete_provider, (const core::ProviderId& id), (id))
  VIZE_FORWARD(std::vector<core::ProviderRecord>, load_providers, (), ())
  VIZE_FORWARD(void, save_attachment, (const core::AttachmentRecord& a), (a))
  VIZE_FORWARD(std::optional<core::AttachmentRecord>, load_attachment, (const core::AttachmentId& id), (id))
  VIZE_FORWARD(std::vector<core::AttachmentRecord>, load_attachments, (const core::ThreadId& t), (t))
  VIZE_FORWARD(void, save_folder, (const core::FolderRecord& f), (f))
  VIZE_FORWARD(void, save_folders, (const std::vector<core::FolderRecord>& f), (f))
  VIZE_FORWARD(void, delete_folder, (const core::FolderId& id), (id))
  VIZE_FORWARD(std::vector<core::FolderRecord>, load_folders, (), ())
  VIZE_FORWARD(std::uint64_t, reconcile_interrupted_turns, (), ())
  VIZE_FORWARD(void, save_team_batch, (const core::TeamBatchState& b), (b))
  VIZE_FORWARD(std::vector<core::TeamBatchState>, load_team_batches, (), ())
  VIZE_FORWARD(void, clear_team_batch, (const core::ThreadId& t), (t))
  VIZE_FORWARD(void, save_delivery_cursor, (const core::ThreadId& t, const core::AgentId& a, std::uint64_t n), (t, a, n))
  VIZE_FORWARD(std::vector<core::DeliveryCursor>, load_delivery_cursors, (), ())
  VIZE_FORWARD(void, save_message_attribution, (const core::MessageAttribution& m), (m))
  VIZE_FORWARD(std::vector<core::MessageAttribution>, load_message_attributions, (), ())
  VIZE_FORWARD(void, save_delegation, (const core::Delegation& d), (d))
  VIZE_FORWARD(std::vector<core::Delegation>, load_delegations, (), ())
  VIZE_FORWARD(void, append_delegation_event, (const core::DelegationEvent& e), (e))
  VIZE_FORWARD(std::vector<core::DelegationEvent>, load_delegation_events, (), ())
  VIZE_FORWARD(void, save_viewer_state, (const core::ViewerThreadState& s), (s))
  VIZE_FORWARD(void, save_viewer_states, (const std::vector<core::ViewerThreadState>& s), (s))
  VIZE_FORWARD(std::vector<core::ViewerThreadState>, load_viewer_state, (const core::UserId& u), (u))
  VIZE_FORWARD(std::vector<core::ViewerThreadState>, clear_until_activity_snoozes, (const core::ThreadId& t), (t))
  VIZE_FORWARD(std::optional<core::AgentRecord>, load_agent, (const core::AgentId& id), (id))
  VIZE_FORWARD(std::vector<core::AgentRecord>, load_agents, (), ())
  VIZE_FORWARD(std::optional<core::ThreadRecord>, load_thread, (const core::ThreadId& id), (id))
  VIZE_FORWARD(std::vector<core::ThreadRecord>, load_threads, (), ())
  VIZE_FORWARD(std::optional<core::MessageRecord>, load_message, (const core::MessageId& id), (id))
  VIZE_FORWARD(std::vector<core::TurnRecord>, load_active_turns, (), ())
  VIZE_FORWARD(std::optional<core::Delegation>, load_delegation, (const core::DelegationId& id), (id))
#undef VIZE_FORWARD

 private:
  static std::unexpected<core::CoreError> fail() { return std::unexpected(core::CoreError::storage("injected failure")); }
  std::shared_ptr<core::Store> inner_;
};

// One session handed out by `ScriptedFactory`.
struct ScriptedSession {
  core::AgentId agent_id;
  rt::Sender<core::ProviderEvent> events;  // the test speaks for the session here
  std::shared_ptr<std::vector<core::ProviderCommand>> commands = std::make_shared<std::vector<core::ProviderCommand>>();

  // The turn ids of the StartTurn commands received, in order.
  std::vector<core::TurnId> started_turns() const {
    std::vector<core::TurnId> out;
    for (const core::ProviderCommand& c : *commands) {
      if (const auto* s = std::get_if<core::provider_command::StartTurn>(&c)) out.push_back(s->turn_id);
    }
    return out;
  }
  const core::provider_command::StartTurn* last_start() const {
    for (auto it = commands->rbegin(); it != commands->rend(); ++it) {
      if (const auto* s = std::get_if<core::provider_command::StartTurn>(&*it)) return s;
    }
    return nullptr;
  }
  template <class C>
  std::size_t count() const {
    std::size_t n = 0;
    for (const core::ProviderCommand& c : *commands) n += std::holds_alternative<C>(c) ? 1 : 0;
    return n;
  }
  void push(core::ProviderEvent event) {
    if (!events.try_send(std::move(event))) ADD_FAILURE() << "session event queue refused an event";
  }
};

class ScriptedProvider final : public core::Provider {
 public:
  ScriptedProvider(core::AgentId agent, std::shared_ptr<std::vector<core::ProviderCommand>> log)
      : agent_(std::move(agent)), log_(std::move(log)) {}
  const core::AgentId& agent_id() const override { return agent_; }
  boost::asio::awaitable<std::expected<void, core::ProviderError>> send(core::ProviderCommand command) override {
    log_->push_back(std::move(command));
    co_return std::expected<void, core::ProviderError>{};
  }

 private:
  core::AgentId agent_;
  std::shared_ptr<std::vector<core::ProviderCommand>> log_;
};

// Hands out scripted sessions. With `hold` set, a spawn waits until the
// test calls `release` (or forever): the spawn stays in flight.
class ScriptedFactory final : public core::ProviderFactory {
 public:
  bool hold = false;
  std::deque<ScriptedSession> sessions;  // in spawn order; references stay valid
  std::vector<rt::Sender<int>> gates;

  boost::asio::awaitable<std::expected<std::unique_ptr<core::Provider>, core::ProviderError>> spawn(
      const core::AgentRecord& agent, rt::Sender<core::ProviderEvent> events) override {
    const core::AgentId agent_id = agent.id;
    if (hold) {
      auto [gate_tx, gate_rx] = rt::channel<int>(co_await boost::asio::this_coro::executor, 1);
      gates.push_back(std::move(gate_tx));
      (void)co_await gate_rx.recv();
    }
    co_return record(agent_id, std::move(events));
  }

  // Outside the coroutine on purpose: GCC 12 mishandles aggregate
  // temporaries inside coroutine bodies.
  std::unique_ptr<core::Provider> record(const core::AgentId& agent_id, rt::Sender<core::ProviderEvent> events) {
    ScriptedSession session{agent_id, std::move(events)};
    auto provider = std::make_unique<ScriptedProvider>(agent_id, session.commands);
    sessions.push_back(std::move(session));
    return provider;
  }

  void release_all() {
    for (rt::Sender<int>& g : gates) (void)g.try_send(1);
    gates.clear();
  }

  // StartTurn commands received by all sessions of the agent.
  std::size_t started_count(const core::AgentId& agent) const {
    std::size_t n = 0;
    for (const ScriptedSession& s : sessions) n += s.agent_id == agent ? s.started_turns().size() : 0;
    return n;
  }

  // The newest session of the agent, or null.
  ScriptedSession* session_of(const core::AgentId& agent) {
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
      if (it->agent_id == agent) return &*it;
    }
    return nullptr;
  }
};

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
    if (!started_->cross_bot.try_send(
            core::cross_bot::CancelDelegation{core::DelegationId(fmt::format("barrier-{}", barriers_)), "", std::nullopt})) {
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
  std::shared_ptr<ScriptedFactory> factory_ = std::make_shared<ScriptedFactory>();
  std::optional<rt::Receiver<core::CoreEvent>> core_rx_;
  std::optional<rt::Receiver<core::CrossBotEvent>> cross_rx_;
  std::optional<Coordinator::Started> started_;
  int barriers_ = 0;
};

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
