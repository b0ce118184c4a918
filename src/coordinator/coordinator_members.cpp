// Team member and hold commands: add and remove members of a team thread,
// hold and release members. Refusals are published for the thread.
//
// Member changes are saved through `persist_thread`; their "member_added" or
// "member_removed" follows only when that save succeeded, so no client is
// told of a member the store does not have. Holds are live state only.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "coordinator/coordinator_impl.h"
#include "core/rules/team.h"

namespace jov::coordinator {

namespace {

// Reports whether any member entry of the thread carries the given agent id, by a linear scan over
// `members`.
bool is_member(const core::ThreadRecord& thread, const core::AgentId& agent_id) {
  return std::ranges::any_of(thread.members, [&](const core::TeamMemberRecord& m) { return m.agent_id == agent_id; });
}

}  // namespace

// Looks the thread up in live state and refuses when it is unknown or is not a team. On success it
// returns a pointer to the live record itself, not to a copy.
std::expected<const core::ThreadRecord*, Refusal> CoordinatorImpl::check_team_thread(
    const core::ThreadId& thread_id) const {
  const core::ThreadRecord* found = find_thread(thread_id);
  if (found == nullptr) return std::unexpected(Refusal::of(thread_id, core::CoreError::unknown_thread(thread_id)));
  if (found->kind != core::ThreadKind::team) {
    return std::unexpected(Refusal::of(thread_id, core::CoreError::invalid_input("not a team")));
  }
  return found;
}

// Refusals are checked in order: unknown thread, not a team, unknown agent, already a member. Only
// a copy of the thread is changed; live state stays as it was until the save.
std::expected<core::ThreadRecord, Refusal> CoordinatorImpl::check_new_member(const core::ThreadId& thread_id,
                                                                             const core::AgentId& agent_id) const {
  auto found = check_team_thread(thread_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (find_agent(agent_id) == nullptr) {
    return std::unexpected(
        Refusal::of(thread_id, core::CoreError::invalid_input(fmt::format("unknown agent {}", agent_id))));
  }
  if (is_member(**found, agent_id)) {
    return std::unexpected(
        Refusal::of(thread_id, core::CoreError::invalid_input(fmt::format("{} is already a member", agent_id))));
  }
  core::ThreadRecord copy = **found;
  // The new entry takes the next position after the others. For example, members at positions 0, 1
  // and 2 give the newcomer position 3.
  copy.members.push_back(core::TeamMemberRecord{agent_id, static_cast<std::uint32_t>(copy.members.size())});
  return copy;
}

std::expected<core::ThreadRecord, Refusal> CoordinatorImpl::check_member_removal(const core::ThreadId& thread_id,
                                                                                 const core::AgentId& agent_id) const {
  auto found = check_team_thread(thread_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!is_member(**found, agent_id)) {
    return std::unexpected(
        Refusal::of(thread_id, core::CoreError::invalid_input(fmt::format("{} is not a member", agent_id))));
  }
  // The agent is known to be a member at this point, so a size of 1 means it is the only member.
  // Removing it would leave the team empty.
  if ((*found)->members.size() == 1) {
    return std::unexpected(Refusal{thread_id, "invalid input: a team needs at least one member"});
  }
  core::ThreadRecord copy = **found;
  std::erase_if(copy.members, [&](const core::TeamMemberRecord& m) { return m.agent_id == agent_id; });
  // Positions are renumbered from 0 so they stay dense. For example, removing the member at
  // position 1 of 0, 1, 2 leaves two members at 0 and 1.
  for (std::size_t i = 0; i < copy.members.size(); ++i) copy.members[i].position = static_cast<std::uint32_t>(i);
  return copy;
}

boost::asio::awaitable<void> CoordinatorImpl::add_member(core::ThreadId thread_id, core::AgentId agent_id,
                                                         std::optional<core::UserRef> actor) {
  auto checked = check_new_member(thread_id, agent_id);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::ThreadRecord copy = std::move(*checked);
  // The appended entry is taken before the save so it can be carried by the "member_added" event.
  const core::TeamMemberRecord member = copy.members.back();
  co_await persist_thread(copy);
  // `persist_thread` returns nothing here. Success is judged by whether the live record now equals
  // the saved copy. If the thread is gone or differs, no event is published.
  if (const core::ThreadRecord* saved = find_thread(thread_id); saved == nullptr || *saved != copy) co_return;
  core::CrossBotEvent event =
      core::cross_bot_event::MemberAdded{std::move(thread_id), std::move(member), std::move(actor)};
  co_await emit_cross_bot(std::move(event));
}

boost::asio::awaitable<void> CoordinatorImpl::remove_member(core::ThreadId thread_id, core::AgentId agent_id,
                                                            std::optional<core::UserRef> actor) {
  auto checked = check_member_removal(thread_id, agent_id);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::ThreadRecord copy = std::move(*checked);
  co_await persist_thread(copy);
  if (const core::ThreadRecord* saved = find_thread(thread_id); saved == nullptr || *saved != copy) co_return;
  core::CrossBotEvent event =
      core::cross_bot_event::MemberRemoved{std::move(thread_id), std::move(agent_id), std::move(actor)};
  co_await emit_cross_bot(std::move(event));
}

boost::asio::awaitable<void> CoordinatorImpl::set_hold(core::ThreadId thread_id, std::vector<core::AgentId> named,
                                                       bool hold, bool all, std::optional<core::UserRef> actor) {
  auto found = check_team_thread(thread_id);
  if (!found) {
    co_await refuse(std::move(found.error()));
    co_return;
  }
  const std::vector<core::AgentId> order = core::team::member_order(**found);
  std::vector<core::AgentId> targets;
  // Setting `all`, or naming no agents, targets every member in `member_order`. Named agents that
  // are not members are dropped without a refusal.
  if (all || named.empty()) {
    targets = order;
  } else {
    for (core::AgentId& a : named) {
      if (contains(order, a)) targets.push_back(std::move(a));
    }
  }

  core::directives::HoldTable table;
  // The thread's hold table is changed on a copy and then written back. A table that ends up empty
  // is erased, so `holds` never keeps an empty entry.
  if (auto it = holds.find(thread_id); it != holds.end()) table = it->second;
  std::vector<core::AgentId> held;
  std::vector<core::AgentId> released;
  const std::uint64_t now = core::now_ms();
  for (core::AgentId& target : targets) {
    if (hold) {
      // `emplace` fails for an agent already held, so that agent keeps its first hold time and is
      // not listed again. Likewise, releasing an agent that is not held lists nothing.
      if (table.emplace(target, now).second) held.push_back(std::move(target));
    } else if (table.erase(target) > 0) {
      released.push_back(std::move(target));
    }
  }
  if (table.empty()) {
    holds.erase(thread_id);
  } else {
    holds[thread_id] = std::move(table);
  }

  // Only agents newly held by this call are interrupted. Since `hold` picks one branch, one of
  // `held` and `released` is always empty in the event. The queue change is published last.
  if (hold) co_await interrupt_held(thread_id, held);
  core::CrossBotEvent event =
      core::cross_bot_event::TeamHeld{thread_id, std::move(held), std::move(released), std::move(actor)};
  co_await emit_cross_bot(std::move(event));
  co_await emit_queue_changed(thread_id);
}

}  // namespace jov::coordinator
