// Read state and snooze commands: a person marks a thread read or unread,
// snoozes it, or marks every direct thread of an agent read.
//
// Read state lives only in the store. Each command first reads the person's
// stored row of each thread it changes, by key (never all of the person's
// rows); when a read fails the command is refused with the store's text and
// writes nothing, so a stored snooze or read mark is never replaced by a
// blank one.
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

std::expected<std::optional<core::ViewerThreadState>, core::CoreError> CoordinatorImpl::stored_viewer_state(
    const core::UserId& user, const core::ThreadId& thread_id) {
  return store->load_viewer_thread_state(user, thread_id);
}

std::expected<void, Refusal> CoordinatorImpl::check_read_thread(const core::ThreadId& thread_id) const {
  if (find_thread(thread_id) == nullptr) {
    return std::unexpected(Refusal::of(thread_id, core::CoreError::unknown_thread(thread_id)));
  }
  return {};
}

std::expected<void, Refusal> CoordinatorImpl::check_snooze(const core::ThreadId& thread_id,
                                                           const core::SnoozeSetting& snooze) const {
  if (auto known = check_read_thread(thread_id); !known) return known;
  if (auto valid = snooze.validate(core::now_ms()); !valid) {
    return std::unexpected(Refusal::of(thread_id, core::CoreError::invalid_input(valid.error())));
  }
  return {};
}

std::expected<void, Refusal> CoordinatorImpl::check_read_agent(const core::AgentId& agent_id) const {
  if (find_agent(agent_id) == nullptr) {
    return std::unexpected(
        Refusal::of(std::nullopt, core::CoreError::invalid_input(fmt::format("unknown agent {}", agent_id))));
  }
  return {};
}

boost::asio::awaitable<void> CoordinatorImpl::set_thread_read_state(core::ThreadId thread_id, core::UserRef viewer,
                                                                    bool read) {
  if (auto checked = check_read_thread(thread_id); !checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  std::optional<core::UserId> user = co_await local_viewer(viewer);
  if (!user) co_return;
  auto previous = stored_viewer_state(*user, thread_id);
  if (!previous) {
    co_await emit_error(thread_id, previous.error().to_string());
    co_return;
  }
  core::ViewerThreadState state{
      .user_id = *user,
      .thread_id = thread_id,
      .last_read_message_id = std::nullopt,
      .marked_unread = !read,
      .snoozed_until = *previous ? (*previous)->snoozed_until : std::nullopt,
  };
  if (read) {
    state.last_read_message_id = newest_message_id(thread_id);
  } else if (*previous) {
    state.last_read_message_id = (*previous)->last_read_message_id;
  }
  if (auto saved = store->save_viewer_state(state); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
    co_return;
  }
  co_await emit_viewer_state(std::move(state));
}

boost::asio::awaitable<void> CoordinatorImpl::set_thread_snooze(core::ThreadId thread_id, core::UserRef viewer,
                                                                core::SnoozeSetting snooze) {
  if (auto checked = check_snooze(thread_id, snooze); !checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  std::optional<core::UserId> user = co_await local_viewer(viewer);
  if (!user) co_return;
  auto previous = stored_viewer_state(*user, thread_id);
  if (!previous) {
    co_await emit_error(thread_id, previous.error().to_string());
    co_return;
  }
  core::ViewerThreadState state = previous->value_or(core::ViewerThreadState{
      .user_id = *user,
      .thread_id = thread_id,
      .last_read_message_id = std::nullopt,
      .marked_unread = false,
      .snoozed_until = std::nullopt,
  });
  state.snoozed_until = snooze.snoozed_until();
  if (auto saved = store->save_viewer_state(state); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
    co_return;
  }
  co_await emit_viewer_state(std::move(state));
}

boost::asio::awaitable<void> CoordinatorImpl::mark_agent_read(core::AgentId agent_id, core::UserRef viewer) {
  if (auto checked = check_read_agent(agent_id); !checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  std::optional<core::UserId> user = co_await local_viewer(viewer);
  if (!user) co_return;
  // Only the person's rows of the agent's threads are read, each by key; a
  // failed read refuses the whole command before anything is written.
  std::vector<core::ViewerThreadState> states;
  for (const core::ThreadRecord& t : threads) {
    if (t.kind != core::ThreadKind::direct || t.direct_agent != agent_id) continue;
    auto previous = stored_viewer_state(*user, t.id);
    if (!previous) {
      co_await emit_error(std::nullopt, previous.error().to_string());
      co_return;
    }
    states.push_back(core::ViewerThreadState{
        .user_id = *user,
        .thread_id = t.id,
        .last_read_message_id = newest_message_id(t.id),
        .marked_unread = false,
        .snoozed_until = *previous ? (*previous)->snoozed_until : std::nullopt,
    });
  }
  if (auto saved = store->save_viewer_states(states); !saved) {
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  for (core::ViewerThreadState& s : states) co_await emit_viewer_state(std::move(s));
}

}  // namespace jov::coordinator
