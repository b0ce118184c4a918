// Publication of events, and the helpers that write a thread or the
// delegation ledger and publish the outcome.
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "coordinator/coordinator_impl.h"
#include "rt/step_aside.h"

namespace jov::coordinator {

// Publishes coordinator events to the forwarder over two queues: core events through `events` and
// cross-bot events through `cross_events_tx`. Turn deltas and thoughts are held in `outbox` and
// sent together, either once the outbox reaches the queue capacity or just before any other event
// goes out, so no event overtakes one buffered before it. Each send records through a WakeMark
// whether it woke the forwarder, and the main loop reads `forwarder_woken` to decide whether to
// step aside. The persist helpers write to the store first and then publish either the stored
// outcome or the store's error.
boost::asio::awaitable<void> CoordinatorImpl::emit(core::CoreEvent event) {
  // Only these two kinds are held back, so a burst of them can leave in one send_all instead of
  // one send each.
  if (std::holds_alternative<core::core_event::TurnDelta>(event) ||
      std::holds_alternative<core::core_event::TurnThought>(event)) {
    outbox.push_back(std::move(event));
    // Flushing at the queue capacity bounds the outbox while no other kind of event arrives to
    // flush it.
    if (outbox.size() >= kCoordinatorQueueCapacity) co_await flush_events();
    co_return;
  }
  // Buffered deltas and thoughts go out first, so this event cannot reach the forwarder ahead of
  // them.
  co_await flush_events();
  const rt::WakeMark mark;
  // A closed queue (the forwarder has gone) drops the event.
  (void)co_await events.send(std::move(event));
  // OR-ing keeps a wake from an earlier send until the main loop clears the flag with
  // std::exchange.
  forwarder_woken = forwarder_woken || mark.woke();
}

boost::asio::awaitable<void> CoordinatorImpl::flush_events() {
  if (outbox.empty()) co_return;
  const rt::WakeMark mark;
  auto sent = co_await events.send_all(outbox);
  if (!sent) outbox.clear();  // the forwarder has gone: dropped, as every event is then
  forwarder_woken = forwarder_woken || mark.woke();
}

boost::asio::awaitable<void> CoordinatorImpl::emit_cross_bot(core::CrossBotEvent event) {
  const rt::WakeMark mark;
  (void)co_await cross_events_tx.send(std::move(event));
  forwarder_woken = forwarder_woken || mark.woke();
}

boost::asio::awaitable<void> CoordinatorImpl::emit_error(std::optional<core::ThreadId> thread_id, std::string message) {
  core::CoreEvent event = core::core_event::Error{std::move(thread_id), std::move(message)};
  co_await emit(std::move(event));
}

boost::asio::awaitable<void> CoordinatorImpl::refuse(Refusal refusal) {
  co_await emit_error(std::move(refusal.thread_id), std::move(refusal.message));
}

boost::asio::awaitable<void> CoordinatorImpl::emit_viewer_state(core::ViewerThreadState state) {
  // The user id is copied before `state` is moved, because both are arguments of one constructor
  // call and their evaluation order is unspecified.
  core::UserId user = state.user_id;
  core::CrossBotEvent event = core::cross_bot_event::ViewerThreadStateChanged{std::move(user), std::move(state)};
  co_await emit_cross_bot(std::move(event));
}

boost::asio::awaitable<void> CoordinatorImpl::emit_queue_changed(const core::ThreadId& thread_id) {
  core::cross_bot_event::QueueChanged changed;
  changed.thread_id = thread_id;
  // A thread with no batch still gets a QueueChanged, with default responders, spoken, queued and
  // actor.
  if (auto it = batches.find(thread_id); it != batches.end()) {
    const TeamBatch& batch = it->second;
    changed.responders.assign(batch.responders.begin(), batch.responders.end());
    changed.spoken = batch.spoken;
    changed.queued.assign(batch.queued.begin(), batch.queued.end());
    changed.actor = batch.actor;
  }
  changed.updated_at_ms = core::now_ms();
  co_await emit_cross_bot(std::move(changed));
}

boost::asio::awaitable<void> CoordinatorImpl::emit_folders_changed(const core::AgentId& agent_id) {
  core::CrossBotEvent event =
      core::cross_bot_event::FoldersChanged{agent_id, core::folders_of_agent(folders, agent_id)};
  co_await emit_cross_bot(std::move(event));
}

boost::asio::awaitable<std::optional<core::UserId>> CoordinatorImpl::local_viewer(const core::UserRef& person) {
  // A person with no server is local and its user id is returned; a remote person is refused with
  // an error published without a thread, and the caller gets nullopt.
  if (!person.server) co_return person.user;
  co_await emit_error(std::nullopt,
                      core::CoreError::remote_unsupported(fmt::format("user:{}", person.user)).to_string());
  co_return std::nullopt;
}

boost::asio::awaitable<void> CoordinatorImpl::persist_thread(core::ThreadRecord record) {
  // A failed save publishes the error under the record's id and leaves the in-memory threads
  // unchanged.
  if (auto saved = store->save_thread(record); !saved) {
    co_await emit_error(record.id, saved.error().to_string());
    co_return;
  }
  upsert_thread(record);
  core::CoreEvent event = core::core_event::ThreadCreated{std::move(record)};
  co_await emit(std::move(event));
}

boost::asio::awaitable<void> CoordinatorImpl::persist_delegations() {
  // Copies: publishing may wait, and nothing may change the ledger under a
  // reference meanwhile.
  std::vector<std::string> failures;
  // Every delegation and every ledger event is written on each call; one failed write does not
  // stop the rest, and the collected errors are published only after all writes.
  for (const core::Delegation& delegation : ledger.delegations()) {
    if (auto saved = store->save_delegation(delegation); !saved) failures.push_back(saved.error().to_string());
  }
  for (const core::DelegationEvent& event : ledger.events()) {
    if (auto saved = store->append_delegation_event(event); !saved) failures.push_back(saved.error().to_string());
  }
  for (std::string& failure : failures) co_await emit_error(std::nullopt, std::move(failure));
}

boost::asio::awaitable<void> CoordinatorImpl::shutdown_thread_sessions(const core::ThreadId& thread_id) {
  // Keys are gathered first, since erasing from `sessions` inside this loop would invalidate its
  // iterator.
  std::vector<core::SessionKey> keys;
  for (const auto& [key, session] : sessions) {
    if (key.thread_id == thread_id) keys.push_back(key);
  }
  for (const core::SessionKey& key : keys) {
    auto it = sessions.find(key);
    // The lookup again covers a key removed while an earlier Shutdown send was suspended.
    if (it == sessions.end()) continue;
    // The provider is moved out and its entry erased before the send is awaited, so the map no
    // longer holds the session while the send waits.
    std::unique_ptr<core::Provider> session = std::move(it->second.provider);
    sessions.erase(it);
    core::ProviderCommand shutdown = core::provider_command::Shutdown{};
    (void)co_await session->send(std::move(shutdown));
  }
}

}  // namespace jov::coordinator
