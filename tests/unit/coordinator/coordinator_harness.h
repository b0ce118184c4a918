// Runs a real coordinator task over the fake store (or a real one) seen
// through `FaultyStore` and over the scripted factory, and lets a test talk
// to it only through its queues.
//
// Events are described as short texts ("turn_started:a1",
// "message_appended:Ada:hi", "turn_terminal:completed", "error:...") so a
// test can compare whole sequences. Every wait is bounded (kTestWait) and
// fails the test instead of hanging it; nothing sleeps to order anything.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/overloaded.h"
#include "coordinator/coordinator.h"
#include "rt/runtime.h"
#include "coordinator_fake_store.h"
#include "faulty_store.h"
#include "scripted_factory.h"

namespace jov::coordinator::testing {

inline std::string state_name(core::TurnState s) {
  switch (s) {
    case core::TurnState::running:
      return "running";
    case core::TurnState::waiting_permission:
      return "waiting_permission";
    case core::TurnState::completed:
      return "completed";
    case core::TurnState::failed:
      return "failed";
    case core::TurnState::cancelled:
      return "cancelled";
    case core::TurnState::interrupted:
      return "interrupted";
  }
  return "?";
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

class CoordinatorHarness {
 public:
  CoordinatorHarness() = default;
  CoordinatorHarness(const CoordinatorHarness&) = delete;
  CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;
  ~CoordinatorHarness() { stop(); }

  // Builds the coordinator over the store and starts its task.
  std::expected<void, core::CoreError> try_start(std::optional<std::filesystem::path> workspace_root = std::nullopt) {
    auto [events_tx, events_rx] = rt::channel<core::CoreEvent>(runtime.executor(), 256);
    faults->inner = real_store ? real_store : std::shared_ptr<core::Store>(store);
    auto built = Coordinator::create(runtime.executor(), faults, factory, std::move(events_tx));
    if (!built) return std::unexpected(built.error());
    if (workspace_root) (*built)->with_workspace_root(*workspace_root);
    core_rx_.emplace(std::move(events_rx));
    cross_rx_.emplace((*built)->take_cross_bot_events());
    started_.emplace(Coordinator::spawn_with_cross_bot(std::move(*built)));
    return {};
  }
  // Starts and takes the start-up snapshot event.
  void start() {
    auto started = try_start();
    ASSERT_TRUE(started.has_value()) << started.error().to_string();
    EXPECT_EQ(next_core(), "snapshot");
  }

  void send(core::CoreCommand command) {
    auto sent = started_->commands.try_send(std::move(command));
    ASSERT_TRUE(sent.has_value()) << "core-command queue refused a command";
  }
  void send_cross(core::CrossBotCommand command) {
    auto sent = started_->cross_bot.try_send(std::move(command));
    ASSERT_TRUE(sent.has_value()) << "cross-bot command queue refused a command";
  }
  void message(const core::ThreadId& thread, std::string body, std::vector<core::AgentId> mentions = {},
               bool all = false) {
    send(core::client_command::SendUserMessage{thread, std::move(body), std::move(mentions), all, std::nullopt, {}});
  }

  // The next core event, described; "(none)" after failing the test.
  std::string next_core() {
    auto event = next_core_event();
    return event ? describe(*event) : std::string("(none)");
  }
  std::optional<core::CoreEvent> next_core_event() {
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
    auto event = receive(runtime.executor(), *cross_rx_);
    if (!event) ADD_FAILURE() << "no cross-bot event came";
    return event;
  }
  std::vector<std::string> next_cross(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next_cross());
    return out;
  }
  // Proves that every input handled so far has been published in full: a
  // refresh goes through the same queue as commands and answers with a
  // snapshot after everything the earlier commands published.
  void fence() {
    send(core::client_command::Refresh{});
    EXPECT_EQ(next_core(), "snapshot");
  }
  // The core events already published, without waiting.
  std::vector<std::string> pending_core() {
    std::vector<std::string> out;
    while (auto event = core_rx_->try_recv()) out.push_back(describe(*event));
    return out;
  }
  std::vector<std::string> pending_cross() {
    std::vector<std::string> out;
    while (auto event = cross_rx_->try_recv()) out.push_back(describe(*event));
    return out;
  }

  // Closes the core-command queue and waits for the task to end.
  void stop() {
    if (!started_) return;
    rt::Task<void> task = started_->task;
    started_.reset();
    auto ended = rt::block_on(runtime.executor(), task.join_for(kTestWait));
    EXPECT_TRUE(ended.has_value()) << "coordinator task did not end";
  }

  rt::Runtime runtime{2};
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  // When set, the coordinator works on this store instead of the fake.
  std::shared_ptr<core::Store> real_store;
  // What the coordinator sees: the fake (or `real_store`) through a wrapper
  // that records calls and fails chosen ones.
  std::shared_ptr<FaultyStore> faults = std::make_shared<FaultyStore>();
  std::shared_ptr<ScriptedFactory> factory =
      std::make_shared<ScriptedFactory>(runtime.executor(), [](const std::string& fault) { ADD_FAILURE() << fault; });

 private:
  std::optional<rt::Receiver<core::CoreEvent>> core_rx_;
  std::optional<rt::Receiver<core::CrossBotEvent>> cross_rx_;
  std::optional<Coordinator::Started> started_;
};

// Records for seeding a store.
inline core::AgentRecord agent(const std::string& id, const std::string& name) {
  core::AgentRecord a;
  a.id = core::AgentId(id);
  a.name = name;
  a.kind = core::AgentKind::fake;
  a.config.value = core::AgentConfig::Fake{"echo"};
  return a;
}
inline core::ThreadRecord direct_thread(const std::string& id, const std::string& agent_id) {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = "Direct";
  t.kind = core::ThreadKind::direct;
  t.direct_agent = core::AgentId(agent_id);
  return t;
}
inline core::ThreadRecord team_thread(const std::string& id, const std::vector<std::string>& members) {
  core::ThreadRecord t;
  t.id = core::ThreadId(id);
  t.title = "Team";
  t.kind = core::ThreadKind::team;
  for (std::size_t i = 0; i < members.size(); ++i) {
    t.members.push_back(core::TeamMemberRecord{core::AgentId(members[i]), static_cast<std::uint32_t>(i)});
  }
  return t;
}

// The turn a StartTurn command names; fails the test for any other command.
inline core::provider_command::StartTurn expect_start(const core::ProviderCommand& command) {
  if (const auto* start = std::get_if<core::provider_command::StartTurn>(&command)) return *start;
  ADD_FAILURE() << "expected StartTurn, got command #" << command.index();
  return {};
}

}  // namespace jov::coordinator::testing
