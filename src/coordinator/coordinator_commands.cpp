// The client commands: agent, thread and team creation, a person's message,
// stopping a turn, answering a permission request, refresh.
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "core/rules/agent_rules.h"
#include "core/clock.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

boost::asio::awaitable<void> CoordinatorImpl::handle_command(core::CoreCommand command) {
  using namespace core::client_command;
  // One overload per command and no catch-all: a command added to
  // `CoreCommand` without a handler here does not compile. The handlers
  // start suspended and read `command`, which outlives them here.
  boost::asio::awaitable<void> handled = std::visit(
      base::Overloaded{
          [this](CreateAgent& c) { return create_agent(std::move(c.record)); },
          [this](CreateDirectThread& c) { return create_direct_thread(c.agent_id, c.title); },
          [this](CreateTeam& c) { return create_team(c.title, c.members); },
          [this](SendUserMessage& c) {
            return send_user_message_from(std::move(c.thread_id), std::move(c.body), std::move(c.mentions), c.all,
                                          std::move(c.reply_to_id), std::move(c.attachment_ids), std::nullopt);
          },
          [this](StopTurn& c) { return stop_turn(c.thread_id); },
          [this](RespondPermission& c) { return respond_permission(c.permission_id, c.decision); },
          [this](Refresh&) { return publish_snapshot(); },
      },
      command);
  // The visit only builds the awaitable; the chosen handler runs here.
  co_await std::move(handled);
}

// The tick counter is reset only after a successful emit, so a failed refresh leaves it counting.
boost::asio::awaitable<void> CoordinatorImpl::publish_snapshot() {
  // A snapshot without the stored history would tell clients the messages
  // are gone: when the history cannot be read, the refresh fails instead.
  auto whole = snapshot();
  if (!whole) {
    co_await emit_error(std::nullopt, whole.error().to_string());
    co_return;
  }
  core::CoreEvent event = core::core_event::Snapshot{std::move(*whole)};
  co_await emit(std::move(event));
  ticks_since_snapshot = 0;
}

// The name is trimmed only for the empty and uniqueness checks; the record keeps its name as sent.
// Checks run in order: empty name, id already live, name taken, then the config.
std::expected<void, Refusal> CoordinatorImpl::check_new_agent(const core::AgentRecord& record) const {
  const std::string name = base::trim_unicode(record.name);
  if (name.empty())
    return std::unexpected(Refusal::of(std::nullopt, core::CoreError::invalid_input("agent name must not be empty")));
  if (find_agent(record.id) != nullptr) {
    return std::unexpected(Refusal::of(
        std::nullopt, core::CoreError::invalid_input(fmt::format("agent id {} already exists", record.id))));
  }
  if (auto unique = core::ensure_unique_name(agents, name, record.id); !unique) {
    return std::unexpected(Refusal::of(std::nullopt, core::CoreError::invalid_input(unique.error().to_string())));
  }
  if (auto refusal = validate_agent_config(record.config))
    return std::unexpected(Refusal{std::nullopt, std::move(*refusal)});
  return {};
}

boost::asio::awaitable<void> CoordinatorImpl::create_agent(core::AgentRecord record) {
  if (auto checked = check_new_agent(record); !checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }

  // Records whether the workspace path was already on disk before assign. Then a failed save
  // removes only a workspace this command created. If path_for gives nothing, or exists reports an
  // error through ec, existed stays false.
  bool existed = false;
  if (workspaces) {
    if (auto path = workspaces->path_for(record.id)) {
      std::error_code ec;
      existed = std::filesystem::exists(*path, ec);
    }
    if (auto assigned = workspaces->assign(record); !assigned) {
      co_await emit_error(std::nullopt, assigned.error().to_string());
      co_return;
    }
  }
  if (auto saved = store->save_agent(record); !saved) {
    // Undo only the workspace this command made.
    if (workspaces && !existed) (void)workspaces->remove(record.id);
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  upsert_agent(record);
  core::CoreEvent event = core::core_event::AgentCreated{std::move(record)};
  co_await emit(std::move(event));
}

std::expected<void, Refusal> CoordinatorImpl::check_direct_thread(const core::AgentId& agent_id) const {
  if (find_agent(agent_id) == nullptr) {
    return std::unexpected(Refusal::of(
        std::nullopt, core::CoreError::invalid_input(fmt::format("unknown agent {} for thread", agent_id))));
  }
  return {};
}

boost::asio::awaitable<void> CoordinatorImpl::create_direct_thread(const core::AgentId& agent_id,
                                                                   std::string_view title) {
  if (auto checked = check_direct_thread(agent_id); !checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::ThreadRecord thread;
  // A blank title falls back to "Thread".
  thread.title = normalize_title(title, "Thread");
  thread.kind = core::ThreadKind::direct;
  thread.direct_agent = agent_id;
  thread.created_at_ms = core::now_ms();
  co_await create_thread(std::move(thread));
}

// Drops repeats and keeps the first occurrence, e.g. [a, b, a] gives [a, b]. Any unknown member
// refuses the whole team. An empty result can only come from an empty request.
std::expected<std::vector<core::AgentId>, Refusal> CoordinatorImpl::check_team_members(
    const std::vector<core::AgentId>& members) const {
  std::vector<core::AgentId> kept;
  for (const core::AgentId& member : members) {
    if (find_agent(member) == nullptr) {
      return std::unexpected(
          Refusal::of(std::nullopt, core::CoreError::invalid_input(fmt::format("unknown team member {}", member))));
    }
    if (!contains(kept, member)) kept.push_back(member);
  }
  if (kept.empty()) {
    return std::unexpected(
        Refusal::of(std::nullopt, core::CoreError::invalid_input("a team needs at least one member")));
  }
  return kept;
}

boost::asio::awaitable<void> CoordinatorImpl::create_team(std::string_view title,
                                                          const std::vector<core::AgentId>& members) {
  auto kept = check_team_members(members);
  if (!kept) {
    co_await refuse(std::move(kept.error()));
    co_return;
  }
  core::ThreadRecord thread;
  thread.title = normalize_title(title, "Team");
  thread.kind = core::ThreadKind::team;
  // Positions count from zero in the kept order.
  for (std::size_t i = 0; i < kept->size(); ++i) {
    thread.members.push_back(core::TeamMemberRecord{(*kept)[i], static_cast<std::uint32_t>(i)});
  }
  thread.created_at_ms = core::now_ms();
  co_await create_thread(std::move(thread));
}

// The live list and the ThreadCreated event follow only a successful save.
boost::asio::awaitable<void> CoordinatorImpl::create_thread(core::ThreadRecord record) {
  if (auto saved = store->save_thread(record); !saved) {
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  upsert_thread(record);
  core::CoreEvent event = core::core_event::ThreadCreated{std::move(record)};
  co_await emit(std::move(event));
}

// Does nothing when the thread has no running turn. An interrupt goes to the session if one
// exists. A failed send is published as an error, but the turn still finishes as cancelled.
boost::asio::awaitable<void> CoordinatorImpl::stop_turn(const core::ThreadId& thread_id) {
  auto it = active.find(thread_id);
  if (it == active.end()) co_return;
  const core::TurnId turn_id = it->second.turn.id;
  const core::SessionKey key{thread_id, it->second.turn.agent_id};

  if (auto session = sessions.find(key); session != sessions.end()) {
    core::ProviderCommand interrupt = core::provider_command::Interrupt{turn_id};
    auto sent = co_await session->second.provider->send(std::move(interrupt));
    if (!sent) co_await emit_error(thread_id, sent.error().to_string());
  }
  // The thread's pending team batch is cleared in memory and in the store, and the queue change is
  // published before the turn is closed. The store result is ignored.
  batches.erase(thread_id);
  (void)store->clear_team_batch(thread_id);
  co_await emit_queue_changed(thread_id);
  co_await finish_turn(turn_id, core::TurnState::cancelled);
}

// An unknown id gives a refusal with no thread. A request no longer pending gives a refusal tied
// to its thread.
std::expected<core::PermissionRecord, Refusal> CoordinatorImpl::check_permission_answer(
    const core::PermissionId& permission_id) const {
  const core::PermissionRecord* found = permissions.find(permission_id);
  if (found == nullptr) {
    return std::unexpected(Refusal{std::nullopt, fmt::format("unknown permission request {}", permission_id)});
  }
  if (found->status != core::PermissionStatus::pending) {
    return std::unexpected(
        Refusal{found->thread_id, fmt::format("permission {} has already been resolved", permission_id)});
  }
  return *found;
}

boost::asio::awaitable<void> CoordinatorImpl::respond_permission(const core::PermissionId& permission_id,
                                                                 core::PermissionDecision decision) {
  auto checked = check_permission_answer(permission_id);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::PermissionRecord permission = std::move(*checked);

  // When the turn is no longer live, the request is recorded as denied whatever the decision was,
  // and the client is told why.
  auto turn = live_turns.find(permission.turn_id);
  if (turn == live_turns.end()) {
    co_await resolve_permission_as(permission_id, core::PermissionDecision::deny);
    co_await emit_error(permission.thread_id,
                        fmt::format("permission {} belongs to a finished turn; recorded as denied", permission_id));
    co_return;
  }
  const core::AgentId agent_id = turn->second.agent_id;

  // Only allow_once maps to allowed; every other decision is stored as denied.
  permission.status = decision == core::PermissionDecision::allow_once ? core::PermissionStatus::allowed
                                                                       : core::PermissionStatus::denied;
  auto saved = store->save_permission(permission);
  // A failed save is published, but the live record and the PermissionResolved event still go
  // ahead.
  if (!saved) co_await emit_error(permission.thread_id, saved.error().to_string());
  upsert_permission(permission);
  core::CoreEvent resolved = core::core_event::PermissionResolved{permission_id, decision};
  co_await emit(std::move(resolved));

  // The session is found by the permission's thread and the turn's agent; if there is no session,
  // no answer is sent.
  if (auto session = sessions.find(core::SessionKey{permission.thread_id, agent_id}); session != sessions.end()) {
    core::ProviderCommand answer = core::provider_command::AnswerPermission{permission_id, decision};
    auto sent = co_await session->second.provider->send(std::move(answer));
    if (!sent) co_await emit_error(permission.thread_id, sent.error().to_string());
  }

  // Only when the permission's turn is still the running turn of its thread is its state set back
  // to running. A copy is taken, saved and replaced before anything is awaited.
  auto running = active.find(permission.thread_id);
  if (running != active.end() && running->second.turn.id == permission.turn_id) {
    running->second.turn.state = core::TurnState::running;
    const core::TurnRecord copy = running->second.turn;
    auto turn_saved = store->save_turn(copy);
    replace_turn(copy);
    if (!turn_saved) co_await emit_error(permission.thread_id, turn_saved.error().to_string());
  }
}

}  // namespace jov::coordinator
