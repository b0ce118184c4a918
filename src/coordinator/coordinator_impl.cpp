// Construction, start-up work, the main loop and spawn outcomes.
#include "coordinator/coordinator_impl.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "base/memory.h"
#include "core/clock.h"
#include "rt/select.h"
#include "rt/step_aside.h"
#include "rt/time.h"

namespace jov::coordinator {

namespace {

// A broken promise of the coordinator's own code: nothing can go on.
[[noreturn]] void fatal(std::string_view what) {
  // Builds the coordinator from stored state, starts its task and runs its single loop. create
  // repairs interrupted turns and then loads the snapshot, the delegation ledger, team batches and
  // delivery cursors, failing on the first store error. spawn_with_cross_bot moves the coordinator
  // into run, which takes its provider and spawn receivers, does the start-up work once, and then
  // selects over commands, provider events, spawn outcomes and a periodic tick until the command
  // queue closes. Spawn outcomes are matched against pending_spawns to install, drop or fail a
  // session. On shutdown every session is stopped, the session queues are closed and the remaining
  // session tasks are cancelled.
  base::log_line(what);
  std::abort();
}

}  // namespace

// Each pair holds both ends of one channel; the constructor splits them into the matching tx and
// rx members.
struct CoordinatorImpl::Queues {
  std::pair<rt::Sender<TaggedProviderEvent>, rt::Receiver<TaggedProviderEvent>> provider;
  std::pair<rt::Sender<SpawnOutcome>, rt::Receiver<SpawnOutcome>> spawn;
  std::pair<rt::Sender<core::CrossBotEvent>, rt::Receiver<core::CrossBotEvent>> cross_events;
};

// Thread id and timestamp are not kept in a TeamBatch: to_state takes them as arguments.
TeamBatch TeamBatch::from_state(const core::TeamBatchState& state) {
  TeamBatch batch;
  batch.responders.assign(state.responders.begin(), state.responders.end());
  batch.spoken = state.spoken;
  batch.queued.insert(state.queued.begin(), state.queued.end());
  batch.origin = state.origin;
  return batch;
}

core::TeamBatchState TeamBatch::to_state(const core::ThreadId& thread, std::uint64_t now_ms) const {
  core::TeamBatchState state;
  state.thread_id = thread;
  state.responders.assign(responders.begin(), responders.end());
  state.spoken = spoken;
  state.queued.assign(queued.begin(), queued.end());
  state.origin = origin;
  state.updated_at_ms = now_ms;
  return state;
}

CoordinatorImpl::CoordinatorImpl(boost::asio::any_io_executor ex, std::shared_ptr<core::Store> store_,
                                 std::shared_ptr<core::ProviderFactory> factory_, rt::Sender<core::CoreEvent> events_,
                                 Queues&& q)
    : executor_(std::move(ex)),
      store(std::move(store_)),
      factory(std::move(factory_)),
      events(std::move(events_)),
      provider_tx(std::move(q.provider.first)),
      provider_rx(std::move(q.provider.second)),
      spawn_tx(std::move(q.spawn.first)),
      spawn_rx(std::move(q.spawn.second)),
      cross_events_tx(std::move(q.cross_events.first)),
      cross_events_rx(std::move(q.cross_events.second)),
      session_tasks(executor_, [](const std::string& name, const std::string& what) {
        // A failed session task is only logged; the failure does not reach the main loop.
        base::warn("coordinator task {} failed: {}", name, what);
      }) {}

CoordinatorImpl::~CoordinatorImpl() = default;

std::expected<std::unique_ptr<CoordinatorImpl>, core::CoreError> CoordinatorImpl::create(
    boost::asio::any_io_executor ex, std::shared_ptr<core::Store> store, std::shared_ptr<core::ProviderFactory> factory,
    rt::Sender<core::CoreEvent> events) {
  // Interrupted turns are repaired in the store first, so the snapshot loaded next already reads
  // the repaired turns.
  if (auto repaired = store->reconcile_interrupted_turns(); !repaired) return std::unexpected(repaired.error());
  auto snapshot = store->load_snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  auto delegations = store->load_delegations();
  if (!delegations) return std::unexpected(delegations.error());
  auto delegation_events = store->load_delegation_events();
  if (!delegation_events) return std::unexpected(delegation_events.error());
  auto batches = store->load_team_batches();
  if (!batches) return std::unexpected(batches.error());
  auto cursors = store->load_delivery_cursors();
  if (!cursors) return std::unexpected(cursors.error());

  Queues queues{rt::channel<TaggedProviderEvent>(ex, kCoordinatorQueueCapacity),
                rt::channel<SpawnOutcome>(ex, kCoordinatorQueueCapacity),
                rt::channel<core::CrossBotEvent>(ex, kCoordinatorQueueCapacity)};
  std::unique_ptr<CoordinatorImpl> c(
      new CoordinatorImpl(ex, std::move(store), std::move(factory), std::move(events), std::move(queues)));

  core::WorkspaceSnapshot& s = *snapshot;
  {
    // The pointers into s.turns stay valid because that vector is not resized before this block
    // ends.
    std::unordered_map<core::TurnId, const core::TurnRecord*> stored_turns;
    stored_turns.reserve(s.turns.size());
    for (const core::TurnRecord& turn : s.turns) stored_turns.emplace(turn.id, &turn);
    for (const core::ThoughtDigest& digest : s.thoughts) {
      // operator[] makes an entry for every digest, even one whose turn is not stored; such an
      // entry keeps its default thread and agent ids.
      ThoughtCount& count = c->thought_counts[digest.turn_id];
      count.sections = digest.sections;
      if (auto turn = stored_turns.find(digest.turn_id); turn != stored_turns.end()) {
        count.thread_id = turn->second->thread_id;
        count.agent_id = turn->second->agent_id;
      }
    }
  }
  // replace_turn and note_message read the turns and messages before those vectors are moved into
  // loaded_turns and loaded_messages below.
  for (const core::TurnRecord& turn : s.turns) c->replace_turn(turn);
  for (const core::MessageRecord& message : s.messages) c->note_message(message);
  c->agents = std::move(s.agents);
  c->threads = std::move(s.threads);
  c->folders = std::move(s.folders);
  c->permissions = std::move(s.pending_permissions);
  c->providers = std::move(s.providers);
  c->loaded_messages = std::move(s.messages);
  c->loaded_turns = std::move(s.turns);
  c->ledger = core::DelegationLedger(std::move(*delegations), std::move(*delegation_events));
  // If two stored batches share a thread, the later one wins; the same holds for cursors with the
  // same thread and agent.
  for (const core::TeamBatchState& state : *batches) c->batches[state.thread_id] = TeamBatch::from_state(state);
  for (const core::DeliveryCursor& cursor : *cursors) {
    c->cursors[core::SessionKey{cursor.thread_id, cursor.agent_id}] = cursor.count;
  }
  return c;
}

CoordinatorImpl& CoordinatorImpl::with_workspace_root(const std::filesystem::path& root) {
  // With no root set, reconcile_workspaces returns no warnings and touches nothing.
  workspaces.emplace(root);
  return *this;
}

rt::Receiver<core::CrossBotEvent> CoordinatorImpl::take_cross_bot_events() {
  // The receiver can be taken once; a second call aborts.
  if (!cross_events_rx) fatal("cross-bot event receiver taken once");
  rt::Receiver<core::CrossBotEvent> rx = std::move(*cross_events_rx);
  cross_events_rx.reset();
  return rx;
}

Coordinator::Started CoordinatorImpl::spawn_with_cross_bot(std::unique_ptr<CoordinatorImpl> self) {
  auto [commands_tx, commands_rx] = rt::channel<AcceptedCommand>(self->executor_, kCoordinatorQueueCapacity);
  boost::asio::any_io_executor ex = self->executor_;
  // `self` moves into run, so the coordinator lives exactly as long as the task; the returned
  // sender is the only way to feed it commands.
  rt::Task<void> task = rt::spawn(ex, run(std::move(self), std::move(commands_rx)));
  return Coordinator::Started{std::move(commands_tx), std::move(task)};
}

std::expected<core::WorkspaceSnapshot, core::CoreError> CoordinatorImpl::snapshot() const {
  // Messages and turns are read again from the store on each call; every other field comes from
  // memory.
  auto messages = store->load_messages();
  if (!messages) return std::unexpected(std::move(messages.error()));
  auto turns = store->load_turns();
  if (!turns) return std::unexpected(std::move(turns.error()));
  return snapshot_with(std::move(*messages), std::move(*turns));
}

core::WorkspaceSnapshot CoordinatorImpl::snapshot_with(std::vector<core::MessageRecord> messages,
                                                       std::vector<core::TurnRecord> turns) const {
  core::WorkspaceSnapshot s;
  s.agents = agents;
  s.threads = threads;
  s.folders = folders;
  s.messages = std::move(messages);
  s.turns = std::move(turns);
  std::vector<std::pair<core::TurnId, std::uint32_t>> sections;
  sections.reserve(thought_counts.size());
  for (const auto& [turn, count] : thought_counts) sections.emplace_back(turn, count.sections);
  s.thoughts = core::thought_digests(sections);
  for (const core::PermissionRecord& p : permissions) {
    // Only pending permissions are published; resolved ones stay in memory alone.
    if (p.status == core::PermissionStatus::pending) s.pending_permissions.push_back(p);
  }
  s.providers = providers;
  return s;
}

std::vector<std::string> CoordinatorImpl::reconcile_workspaces() {
  std::vector<std::string> warnings;
  if (!workspaces) return warnings;

  std::unordered_set<std::string> keep;
  for (core::AgentRecord& agent : agents) {
    // Every agent id is kept before assign runs, so even an agent whose assignment fails keeps its
    // directory through the sweep.
    keep.insert(agent.id.str());
    // A Fake agent has no directory: its `before` is empty and it is never re-saved, though assign
    // still runs for it.
    const bool has_dir = !std::holds_alternative<core::AgentConfig::Fake>(agent.config.value);
    const std::filesystem::path before = has_dir ? agent.config.cwd() : std::filesystem::path();
    auto assigned = workspaces->assign(agent);
    if (!assigned) {
      warnings.push_back(fmt::format("workspace for agent {}: {}", agent.id, assigned.error()));
      continue;
    }
    // The agent is saved only when assign changed its working directory.
    if (has_dir && before != agent.config.cwd()) {
      if (auto saved = store->save_agent(agent); !saved) {
        warnings.push_back(fmt::format("could not record the workspace of agent {}: {}", agent.id, saved.error()));
      }
    }
  }
  // The sweep runs only after every agent has been assigned, so it sees the full set of ids to
  // keep.
  if (auto swept = core::sweep_dir(workspaces->root(), keep); !swept) {
    warnings.push_back(fmt::format("could not sweep old agent workspaces: {}", swept.error()));
  }
  std::unordered_set<std::string> teams;
  for (const core::ThreadRecord& thread : threads) {
    // Only team threads keep their directories under teams_dir.
    if (thread.kind == core::ThreadKind::team) teams.insert(thread.id.str());
  }
  if (auto swept = core::sweep_dir(workspaces->teams_dir(), teams); !swept) {
    warnings.push_back(fmt::format("could not sweep old team directories: {}", swept.error()));
  }
  return warnings;
}

boost::asio::awaitable<void> CoordinatorImpl::start_up() {
  std::vector<std::string> warnings = reconcile_workspaces();
  {
    // The history read at construction is published once and let go.
    core::CoreEvent snapshot_event =
        core::core_event::Snapshot{snapshot_with(std::move(loaded_messages), std::move(loaded_turns))};
    loaded_messages = {};
    loaded_turns = {};
    co_await emit(std::move(snapshot_event));
    // Zero starts the tick counter that schedules memory release after this snapshot.
    ticks_since_snapshot = 0;
  }
  // Workspace warnings are published after the snapshot event.
  for (std::string& warning : warnings) co_await emit_error(std::nullopt, std::move(warning));
  co_await reconcile_delegations();
  std::vector<core::ThreadId> stored;
  stored.reserve(batches.size());
  // Thread ids are copied first because advance_team may change `batches` while the loop would
  // still be iterating it.
  for (const auto& [thread, batch] : batches) stored.push_back(thread);
  for (const core::ThreadId& thread : stored) co_await advance_team(thread);
  co_await schedule_delegations();
  co_await schedule_resumes();
}

boost::asio::awaitable<void> CoordinatorImpl::run(std::unique_ptr<CoordinatorImpl> self,
                                                  rt::Receiver<AcceptedCommand> commands) {
  CoordinatorImpl& c = *self;
  if (!c.provider_rx) fatal("coordinator loop takes its provider event receiver once");
  rt::Receiver<TaggedProviderEvent> provider_rx = std::move(*c.provider_rx);
  c.provider_rx.reset();
  if (!c.spawn_rx) fatal("coordinator loop takes its spawn receiver once");
  rt::Receiver<SpawnOutcome> spawn_rx = std::move(*c.spawn_rx);
  c.spawn_rx.reset();

  // Missed ticks are skipped, not fired in a burst after a long handler.
  rt::Interval tick(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(kCoordinatorTickMs),
                    rt::MissedTickBehavior::skip);

  // Start-up finishes before any input is read; commands accepted meanwhile wait in their queue.
  co_await c.start_up();

  // Client and management commands share one queue, so they take effect in
  // the order they were accepted (a Stop after its message, a route's change
  // after the command that made its record); only the other sources
  // interleave with them.
  rt::Select inputs(commands, provider_rx, spawn_rx, tick);
  // Holds an input taken early by try_next, consumed at the next pass instead of waiting.
  std::optional<decltype(inputs)::Picked> ready;
  for (;;) {
    // A send that woke the forwarder woke it on this thread, to run once this
    // task parks. With the next input already waiting, the forwarder is let
    // run first, so that an event is not held back behind a backlog of
    // inputs (the deltas of a long reply) that this task takes without
    // parking.
    if (std::exchange(c.forwarder_woken, false) && !ready) {
      ready = inputs.try_next();
      // The early input is kept in `ready`, so stepping aside loses nothing.
      if (ready) co_await rt::step_aside();
    }
    // Deltas of a burst of provider events go out once nothing more is ready.
    if (!ready && !c.outbox.empty()) {
      ready = inputs.try_next();
      if (!ready) co_await c.flush_events();
    }
    if (!ready) ready = co_await inputs.next();
    auto picked = std::move(*ready);
    ready.reset();
    // Every input except a provider event flushes the outbox first, so buffered deltas precede
    // whatever that input publishes.
    if (picked.index() != 1) co_await c.flush_events();
    switch (picked.index()) {
      case 0: {
        auto& command = std::get<0>(picked);
        // An empty command means the command queue has closed, which is the signal to shut down.
        if (!command) {
          // Sessions get their Shutdown while the session queues are still open.
          co_await c.shutdown_sessions();
          // From here on nothing reads the session queues: a relay or a spawn
          // waiting to hand something over ends at once.
          { auto closed = std::move(provider_rx); }
          { auto closed = std::move(spawn_rx); }
          co_await c.stop_session_tasks();
          co_return;
        }
        if (auto* client = std::get_if<core::CoreCommand>(&*command)) {
          co_await c.handle_command(std::move(*client));
        } else {
          co_await c.handle_cross_bot(std::move(std::get<core::CrossBotCommand>(*command)));
        }
        break;
      }
      case 1: {
        // The coordinator keeps a sender of sources 1 and 2: they cannot close.
        auto& tagged = std::get<1>(picked);
        // An empty provider or spawn read is ignored.
        if (tagged) co_await c.handle_provider_event(std::move(tagged->from), std::move(tagged->event));
        break;
      }
      case 2: {
        auto& outcome = std::get<2>(picked);
        if (outcome) co_await c.handle_spawn_outcome(std::move(*outcome));
        break;
      }
      // The remaining source is the tick.
      default:
        co_await c.schedule_delegations();
        co_await c.schedule_resumes();
        c.release_memory_after_snapshot();
        break;
    }
  }
}

void CoordinatorImpl::release_memory_after_snapshot() {
  // The counter is set only by a snapshot and cleared after its last scheduled release, so between
  // those points ticks do nothing here.
  if (!ticks_since_snapshot) return;
  // Counting starts at 1 on the first tick after the snapshot; free memory is released on each
  // tick count listed in kReleaseMemoryTicks.
  const std::uint32_t ticks = ++*ticks_since_snapshot;
  if (std::ranges::find(kReleaseMemoryTicks, ticks) != std::end(kReleaseMemoryTicks)) base::release_free_memory();
  // Reaching the list's last entry stops counting until the next snapshot restarts it from zero.
  if (ticks >= kReleaseMemoryTicks[std::size(kReleaseMemoryTicks) - 1]) ticks_since_snapshot.reset();
}

boost::asio::awaitable<void> CoordinatorImpl::handle_spawn_outcome(SpawnOutcome outcome) {
  const core::SessionKey key = outcome.of.key;
  // The key's spawn under way is this one, unless the key was let go of
  // meanwhile (its agent left the thread) and a newer spawn started.
  auto pending = pending_spawns.find(key);
  // The outcome is awaited only if the pending spawn for its key carries this same spawn id; a
  // stale outcome leaves the newer pending entry in place.
  const bool awaited = pending != pending_spawns.end() && pending->second.spawn == outcome.of.spawn;
  if (awaited) pending_spawns.erase(pending);

  // The thread's running turn when it belongs to the outcome's agent and runs.
  auto running_turn = [&]() -> std::optional<core::TurnId> {
    auto it = active.find(key.thread_id);
    if (it == active.end()) return std::nullopt;
    const core::TurnRecord& turn = it->second.turn;
    if (turn.agent_id != key.agent_id || turn.state != core::TurnState::running) return std::nullopt;
    return turn.id;
  };

  if (!outcome.session) {
    std::string error = std::move(outcome.session.error());
    // The running turn fails only when this spawn was the awaited one; any other failure is just
    // reported with its turn id.
    if (auto turn = running_turn(); turn && awaited) {
      co_await fail_active_turn(key.thread_id, *turn, std::move(error));
    } else {
      co_await emit_error(key.thread_id, fmt::format("{} (spawn for turn {})", error, outcome.turn_id));
    }
    co_return;
  }

  std::unique_ptr<core::Provider> session = std::move(*outcome.session);
  // A session for an agent that is gone, a deleted thread, a key that
  // already has a session, or a spawn another one replaced is shut down and
  // dropped.
  if (!awaited || sessions.contains(key) || find_thread(key.thread_id) == nullptr ||
      find_agent(key.agent_id) == nullptr) {
    core::ProviderCommand shutdown = core::provider_command::Shutdown{};
    (void)co_await session->send(std::move(shutdown));
    co_return;
  }
  // The reference stays valid after the move because the map takes the unique_ptr, not the
  // provider object it owns.
  core::Provider& stored = *session;
  sessions.emplace(key, LiveSession{outcome.of.spawn, std::move(session)});

  auto turn = running_turn();
  if (!turn) co_return;
  // at() cannot throw here: running_turn has just found the thread in `active`.
  const ActiveTurn& running = active.at(key.thread_id);
  core::ProviderCommand start =
      core::provider_command::StartTurn{key.thread_id, *turn, running.text, running.attachments};
  auto sent = co_await stored.send(std::move(start));
  // When StartTurn cannot be sent, the session is forgotten before the turn fails, so a later turn
  // does not reuse it.
  if (!sent) {
    forget_session(outcome.of);
    co_await fail_active_turn(key.thread_id, *turn, sent.error().to_string());
  }
}

boost::asio::awaitable<void> CoordinatorImpl::stop_session_tasks() {
  // Nothing a relay or a spawn would still do matters once the session
  // queues are gone: no grace, a hard cancel at once. A spawn cancelled
  // midway drops what it had started (a child process dies with its handle).
  const std::size_t left = co_await session_tasks.stop(std::chrono::milliseconds(0));
  if (left > 0) base::warn("coordinator: {} session tasks did not end", left);
}

boost::asio::awaitable<void> CoordinatorImpl::shutdown_sessions() {
  // The map is emptied before the first await, so nothing reached during a Shutdown send can find
  // a session; clear() makes the moved-from map's state definite.
  auto live = std::move(sessions);
  sessions.clear();
  for (auto& [key, session] : live) {
    core::ProviderCommand shutdown = core::provider_command::Shutdown{};
    (void)co_await session.provider->send(std::move(shutdown));
    session.provider.reset();
  }
}

}  // namespace jov::coordinator
