// Agent commands: update, duplicate and delete an agent. Refusals are
// published without a thread; the agent rules are applied again against the
// live agents before anything is written.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/rules/agent_rules.h"
#include "core/clock.h"
#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

// Builds the updated record on a copy of the live agent, so nothing live changes until every check
// passes. Each optional field of the command is applied only when it is present, and every refusal
// carries no thread.
std::expected<core::AgentRecord, Refusal> CoordinatorImpl::check_agent_update(
    const core::cross_bot::UpdateAgent& command) const {
  const core::AgentRecord* found = find_agent(command.agent_id);
  if (found == nullptr) {
    std::string text = core::AgentError{core::AgentError::NotFound{command.agent_id}}.to_string();
    return std::unexpected(Refusal{std::nullopt, std::move(text)});
  }
  core::AgentRecord copy = *found;
  if (command.name) {
    auto name = core::normalize_agent_name(*command.name);
    if (!name) {
      return std::unexpected(Refusal{std::nullopt, name.error().to_string()});
    }
    // The agent's own id is passed so that keeping its current name does not count as a clash with
    // itself.
    if (auto unique = core::ensure_unique_name(agents, *name, copy.id); !unique) {
      return std::unexpected(Refusal{std::nullopt, unique.error().to_string()});
    }
    copy.name = std::move(*name);
  }
  // A pinned value that is present is taken as given, with no further check.
  if (command.pinned) copy.pinned = *command.pinned;
  if (command.config) {
    if (auto refusal = validate_agent_config(*command.config)) {
      return std::unexpected(Refusal{std::nullopt, std::move(*refusal)});
    }
    copy.config = *command.config;
  }
  // When false, the archive time is cleared. When true, it is set only if the agent is not
  // archived yet, so archiving twice keeps the first time (archived_at_ms 1000 stays 1000). The
  // agent cannot be archived while is_last_visible reports it as the last visible one.
  if (command.archived) {
    if (!*command.archived) {
      copy.archived_at_ms.reset();
    } else if (!copy.archived_at_ms) {
      if (core::is_last_visible(agents, copy.id)) {
        std::string text = core::AgentError{core::AgentError::LastVisible{}}.to_string();
        return std::unexpected(Refusal{std::nullopt, std::move(text)});
      }
      copy.archived_at_ms = core::now_ms();
    }
  }
  return copy;
}

// Steps run in order: check, assign a workspace, save, then change the live list and publish. A
// failed workspace or save step is published as an error rather than a refusal, and the live
// agents stay as they were.
boost::asio::awaitable<void> CoordinatorImpl::update_agent(core::cross_bot::UpdateAgent command) {
  auto checked = check_agent_update(command);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::AgentRecord copy = std::move(*checked);
  if (workspaces) {
    if (auto assigned = workspaces->assign(copy); !assigned) {
      co_await emit_error(std::nullopt, assigned.error().to_string());
      co_return;
    }
  }
  if (auto saved = store->save_agent(copy); !saved) {
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  // The live list is changed only after the store accepted the record, so memory never holds an
  // agent the store lacks.
  upsert_agent(copy);
  core::CrossBotEvent event = core::cross_bot_event::AgentUpdated{std::move(copy)};
  co_await emit_cross_bot(std::move(event));
}

// The copy takes kind and config from the source but always starts unpinned and unarchived, under
// a new id.
std::expected<core::AgentRecord, Refusal> CoordinatorImpl::check_agent_copy(
    const core::cross_bot::DuplicateAgent& command) const {
  const core::AgentRecord* source = find_agent(command.agent_id);
  if (source == nullptr) {
    std::string text = core::AgentError{core::AgentError::NotFound{command.agent_id}}.to_string();
    return std::unexpected(Refusal{std::nullopt, std::move(text)});
  }
  // With no id in the command, a default-constructed AgentId is used; it is refused like any other
  // id if it is already live.
  core::AgentId new_id = command.new_agent_id ? *command.new_agent_id : core::AgentId();
  if (find_agent(new_id) != nullptr) {
    return std::unexpected(Refusal{
        std::nullopt, core::CoreError::invalid_input(fmt::format("agent id {} already exists", new_id)).to_string()});
  }
  std::string name;
  if (command.name) {
    auto normalized = core::normalize_agent_name(*command.name);
    if (!normalized) {
      return std::unexpected(Refusal{std::nullopt, normalized.error().to_string()});
    }
    name = std::move(*normalized);
  } else {
    // Without a given name, unique_copy_name derives one from the source's name. Either name then
    // goes through ensure_unique_name below against the live agents.
    name = core::unique_copy_name(agents, source->name);
  }
  if (auto unique = core::ensure_unique_name(agents, name, new_id); !unique) {
    return std::unexpected(Refusal{std::nullopt, unique.error().to_string()});
  }
  return core::AgentRecord{
      .id = new_id,
      .name = std::move(name),
      .pinned = false,
      .archived_at_ms = std::nullopt,
      .kind = source->kind,
      .config = source->config,
  };
}

// Runs in the same order as update_agent; unlike it, a failed save also removes the copy's
// workspace.
boost::asio::awaitable<void> CoordinatorImpl::duplicate_agent(core::cross_bot::DuplicateAgent command) {
  auto checked = check_agent_copy(command);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::AgentRecord record = std::move(*checked);
  if (workspaces) {
    if (auto assigned = workspaces->assign(record); !assigned) {
      co_await emit_error(std::nullopt, assigned.error().to_string());
      co_return;
    }
  }
  if (auto saved = store->save_agent(record); !saved) {
    // Nothing may keep the copy: the workspace made for it goes again.
    if (workspaces) (void)workspaces->remove(record.id);
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  upsert_agent(record);
  core::CrossBotEvent event = core::cross_bot_event::AgentUpdated{std::move(record)};
  co_await emit_cross_bot(std::move(event));
}

// Builds a deletion plan without changing anything. The plan lists the agent's direct threads to
// delete, the teams to rewrite without the agent, and every affected thread. The checks run in
// order: not found, active turns, sole member, open delegations. The first one that fails is the
// refusal.
std::expected<CoordinatorImpl::AgentDeletion, Refusal> CoordinatorImpl::check_agent_deletion(
    const core::AgentId& agent_id) const {
  // Wraps any AgentError alternative in a refusal that carries no thread.
  auto refused = [](auto why) {
    return std::unexpected(Refusal{std::nullopt, core::AgentError{std::move(why)}.to_string()});
  };
  if (find_agent(agent_id) == nullptr) return refused(core::AgentError::NotFound{agent_id});

  AgentDeletion plan;
  std::unordered_set<core::ThreadId>& affected = plan.affected;
  // Direct threads of the agent are deleted whole; teams that include it are copied here and
  // rewritten below.
  for (const core::ThreadRecord& t : threads) {
    if (t.kind == core::ThreadKind::direct && t.direct_agent == agent_id) {
      plan.direct.push_back(t.id);
      affected.insert(t.id);
    } else if (t.kind == core::ThreadKind::team && std::ranges::any_of(t.members, [&](const core::TeamMemberRecord& m) {
                 return m.agent_id == agent_id;
               })) {
      plan.teams.push_back(t);
      affected.insert(t.id);
    }
  }

  // Turns of the agent anywhere, and any turn in a thread the deletion
  // changes, block it.
  std::vector<std::string> busy;
  for (const auto& [id, turn] : live_turns) {
    if (turn.agent_id == agent_id || affected.contains(turn.thread_id)) busy.push_back(turn.thread_id.str());
  }
  // Sorting and then dropping duplicates gives one entry per thread, e.g. two live turns in thread
  // t1 give ["t1"].
  std::ranges::sort(busy);
  busy.erase(std::unique(busy.begin(), busy.end()), busy.end());
  if (!busy.empty()) return refused(core::AgentError::TurnActive{std::move(busy)});

  std::vector<std::string> sole;
  // Scans every thread, not only the affected ones. Any thread whose single member is this agent
  // would be left empty, so it blocks the deletion.
  for (const core::ThreadRecord& t : threads) {
    if (t.members.size() == 1 && t.members.front().agent_id == agent_id) sole.push_back(t.id.str());
  }
  std::ranges::sort(sole);
  if (!sole.empty()) return refused(core::AgentError::LastTeamMember{std::move(sole)});

  // The direct thread ids are passed along, so delegations tied to threads about to be deleted
  // count as open too.
  if (std::vector<std::string> open = open_delegations_for_agent(agent_id, plan.direct); !open.empty()) {
    return refused(core::AgentError::OpenDelegations{std::move(open)});
  }

  // The teams as they are saved without the agent. A team filed in one of
  // the agent's folders loses the folder with it: the folders go too.
  std::unordered_set<core::FolderId> own_folders;
  for (const core::FolderRecord& f : folders) {
    if (f.agent_id == agent_id) own_folders.insert(f.id);
  }
  for (core::ThreadRecord& team : plan.teams) {
    std::erase_if(team.members, [&](const core::TeamMemberRecord& m) { return m.agent_id == agent_id; });
    // Positions are renumbered from zero in the remaining order, e.g. members at 0, 1 and 2 with
    // the agent at 1 leave positions 0 and 1.
    for (std::size_t i = 0; i < team.members.size(); ++i) team.members[i].position = static_cast<std::uint32_t>(i);
    if (team.folder_id && own_folders.contains(*team.folder_id)) team.folder_id.reset();
  }
  return plan;
}

// The store deletes first. Live state changes only after the store succeeds. Then the direct
// threads are forgotten and their sessions shut down, the teams are replaced, the live state is
// purged, and the folders and workspace are dropped. Events follow only after that: folders
// changed, two events per team, and AgentDeleted last.
boost::asio::awaitable<void> CoordinatorImpl::delete_agent(core::AgentId agent_id) {
  auto checked = check_agent_deletion(agent_id);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  // References into the plan stay valid across the awaits below because `checked` is a local of
  // this coroutine.
  std::vector<core::ThreadId>& direct = checked->direct;
  std::vector<core::ThreadRecord>& teams = checked->teams;

  if (auto deleted = store->delete_agent(agent_id, direct, teams); !deleted) {
    co_await emit_error(std::nullopt, deleted.error().to_string());
    co_return;
  }

  agents.erase_if([&](const core::AgentRecord& a) { return a.id == agent_id; });
  for (const core::ThreadId& thread_id : direct) {
    forget_thread(thread_id);
    co_await shutdown_thread_sessions(thread_id);
  }
  forget_thought_digests(agent_id);
  for (const core::ThreadRecord& team : teams) upsert_thread(team);
  co_await purge_agent_live_state(agent_id, checked->affected);
  folders.erase_if([&](const core::FolderRecord& f) { return f.agent_id == agent_id; });
  // The result of removing the workspace is ignored; the agent is already gone from the store.
  if (workspaces) (void)workspaces->remove(agent_id);

  co_await emit_folders_changed(agent_id);
  for (core::ThreadRecord& team : teams) {
    // Each team is published twice: as a thread and as a team. It is copied into the first event
    // and moved into the second.
    core::CrossBotEvent thread_event = core::cross_bot_event::ThreadUpdated{team};
    co_await emit_cross_bot(std::move(thread_event));
    core::CrossBotEvent team_event = core::cross_bot_event::TeamUpdated{std::move(team)};
    co_await emit_cross_bot(std::move(team_event));
  }
  // Carries the deleted direct thread ids, so receivers can drop those threads along with the
  // agent.
  core::CrossBotEvent event = core::cross_bot_event::AgentDeleted{std::move(agent_id), std::move(direct)};
  co_await emit_cross_bot(std::move(event));
}

}  // namespace jov::coordinator
