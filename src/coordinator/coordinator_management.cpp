// Management commands: the dispatch of every `CrossBotCommand` and the
// thread and team setting updates.
//
// Each operation re-checks its command against the live state (the HTTP side
// judged it against an older view), writes through the store, changes the
// live state only after the write succeeded and then publishes its events.
// The first refusal publishes one "error" event and ends the command.
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/text.h"
#include "core/clock.h"
#include "coordinator/coordinator_impl.h"
#include "core/rules/links.h"
#include "core/rules/replies.h"

namespace jov::coordinator {

namespace {

// The most characters a team description may hold, counted after trimming.
constexpr std::size_t kTeamDescriptionMaxChars = 120;

static_assert(std::variant_size_v<core::CrossBotCommand> == 21, "every management command needs its case below");

// The agent a thread's folder must belong to: a direct thread's agent, or
// the agent of a team's first member entry.
std::optional<core::AgentId> folder_owner_of(const core::ThreadRecord& thread) {
  if (thread.kind == core::ThreadKind::direct) return thread.direct_agent;
  if (thread.members.empty()) return std::nullopt;
  return thread.members.front().agent_id;
}

}  // namespace

boost::asio::awaitable<void> CoordinatorImpl::handle_cross_bot(core::CrossBotCommand command) {
  switch (command.index()) {
    case 0: {
      auto& c = std::get<core::cross_bot::PostMessage>(command);
      co_await send_user_message_from(std::move(c.thread_id), std::move(c.body), std::move(c.mentions), c.all,
                                      std::move(c.reply_to_id), std::move(c.attachment_ids), std::move(c.actor));
      break;
    }
    case 1: co_await update_team(std::move(std::get<core::cross_bot::UpdateTeam>(command))); break;
    case 2: co_await update_thread(std::move(std::get<core::cross_bot::UpdateThread>(command))); break;
    case 3: {
      auto& c = std::get<core::cross_bot::CreateFolder>(command);
      co_await create_folder(std::move(c.agent_id), std::move(c.name), std::move(c.emoji));
      break;
    }
    case 4: {
      auto& c = std::get<core::cross_bot::UpdateFolder>(command);
      co_await update_folder(std::move(c.folder_id), std::move(c.name), std::move(c.emoji));
      break;
    }
    case 5: co_await delete_folder(std::move(std::get<core::cross_bot::DeleteFolder>(command).folder_id)); break;
    case 6: {
      auto& c = std::get<core::cross_bot::ReorderFolders>(command);
      co_await reorder_folders(std::move(c.agent_id), std::move(c.folder_ids));
      break;
    }
    case 7: co_await upsert_provider(std::move(std::get<core::cross_bot::UpsertProvider>(command).provider)); break;
    case 8: co_await delete_provider(std::move(std::get<core::cross_bot::DeleteProvider>(command).provider_id)); break;
    case 9: co_await update_agent(std::move(std::get<core::cross_bot::UpdateAgent>(command))); break;
    case 10: co_await duplicate_agent(std::move(std::get<core::cross_bot::DuplicateAgent>(command))); break;
    case 11: co_await delete_agent(std::move(std::get<core::cross_bot::DeleteAgent>(command).agent_id)); break;
    case 12: co_await delete_thread(std::move(std::get<core::cross_bot::DeleteThread>(command).thread_id)); break;
    case 13: {
      auto& c = std::get<core::cross_bot::SetReadState>(command);
      co_await set_thread_read_state(std::move(c.thread_id), std::move(c.viewer), c.read);
      break;
    }
    case 14: {
      auto& c = std::get<core::cross_bot::SetSnooze>(command);
      co_await set_thread_snooze(std::move(c.thread_id), std::move(c.viewer), std::move(c.snooze));
      break;
    }
    case 15: {
      auto& c = std::get<core::cross_bot::MarkAgentRead>(command);
      co_await mark_agent_read(std::move(c.agent_id), std::move(c.viewer));
      break;
    }
    case 16: {
      auto& c = std::get<core::cross_bot::AddMember>(command);
      co_await add_member(std::move(c.thread_id), std::move(c.agent_id), std::move(c.actor));
      break;
    }
    case 17: {
      auto& c = std::get<core::cross_bot::RemoveMember>(command);
      co_await remove_member(std::move(c.thread_id), std::move(c.agent_id), std::move(c.actor));
      break;
    }
    case 18: {
      auto& c = std::get<core::cross_bot::Delegate>(command);
      core::DelegationRequest request{
          .id = std::move(c.id),
          .parent_id = std::move(c.parent_id),
          .origin = std::move(c.origin),
          .requester = std::move(c.requester),
          .assignee = std::move(c.assignee),
          .mode = c.mode,
          .reply = c.reply,
          .brief = std::move(c.brief),
          .done_when = std::move(c.done_when),
      };
      co_await delegate(std::move(request));
      break;
    }
    case 19: {
      auto& c = std::get<core::cross_bot::CancelDelegation>(command);
      co_await cancel_delegation(std::move(c.delegation_id), std::move(c.reason));
      break;
    }
    case 20: {
      auto& c = std::get<core::cross_bot::SetHold>(command);
      co_await set_hold(std::move(c.thread_id), std::move(c.agents), c.hold, c.all, std::move(c.actor));
      break;
    }
    default: break;  // unreachable: the static_assert above pins the count
  }
}

boost::asio::awaitable<void> CoordinatorImpl::update_team(core::cross_bot::UpdateTeam command) {
  core::cross_bot::UpdateThread update;
  update.thread_id = std::move(command.thread_id);
  update.title = std::move(command.title);
  update.actor = std::move(command.actor);
  co_await update_thread(std::move(update), std::move(command.default_responder));
}

boost::asio::awaitable<void> CoordinatorImpl::update_thread(core::cross_bot::UpdateThread command,
                                                        std::optional<core::AgentId> default_responder) {
  const core::ThreadId thread_id = command.thread_id;
  const core::ThreadRecord* found = find_thread(thread_id);
  if (found == nullptr) {
    co_await emit_error(thread_id, core::CoreError::unknown_thread(thread_id).to_string());
    co_return;
  }
  core::ThreadRecord copy = *found;

  if (command.title) {
    std::string title = base::trim_unicode(*command.title);
    if (title.empty()) {
      co_await emit_error(thread_id, core::CoreError::invalid_input("thread title must not be empty").to_string());
      co_return;
    }
    copy.title = std::move(title);
  }
  if (command.description) {
    if (copy.kind != core::ThreadKind::team) {
      co_await emit_error(thread_id, core::CoreError::invalid_input("description is only supported for teams").to_string());
      co_return;
    }
    std::string description = base::trim_unicode(*command.description);
    if (base::char_count(description) > kTeamDescriptionMaxChars) {
      co_await emit_error(thread_id,
                          core::CoreError::invalid_input(
                              fmt::format("team description must be at most {} characters", kTeamDescriptionMaxChars))
                              .to_string());
      co_return;
    }
    copy.description = description.empty() ? std::nullopt : std::optional<std::string>(std::move(description));
  }
  if (command.pinned) copy.pinned = *command.pinned;
  if (command.archived) {
    if (!*command.archived) {
      copy.archived_at_ms.reset();
    } else if (!copy.archived_at_ms) {
      copy.archived_at_ms = core::now_ms();
    }
  }
  if (command.folder_id.is_clear()) {
    copy.folder_id.reset();
  } else if (command.folder_id.is_set()) {
    const core::FolderId& wanted = command.folder_id.value();
    const core::FolderRecord* folder = nullptr;
    for (const core::FolderRecord& f : folders) {
      if (f.id == wanted) {
        folder = &f;
        break;
      }
    }
    if (folder == nullptr) {
      std::string text = core::FolderError{core::FolderError::NotFound{wanted}}.to_string();
      co_await emit_error(thread_id, std::move(text));
      co_return;
    }
    const std::optional<core::AgentId> owner = folder_owner_of(copy);
    if (!owner || *owner != folder->agent_id) {
      core::FolderError wrong{core::FolderError::WrongAgent{folder->id, folder->agent_id, owner.value_or(core::AgentId("(none)"))}};
      co_await emit_error(thread_id, wrong.to_string());
      co_return;
    }
    copy.folder_id = folder->id;
  }
  if (!command.link_url.is_keep()) {
    const std::string_view text = command.link_url.is_set() ? std::string_view(command.link_url.value()) : "";
    auto link = core::normalize_external_link(text);
    if (!link) {
      co_await emit_error(thread_id, link.error().to_string());
      co_return;
    }
    copy.link_url = std::move(*link);
  }
  if (!command.pinned_message_id.is_keep()) {
    std::optional<core::MessageId> wanted;
    if (command.pinned_message_id.is_set()) wanted = command.pinned_message_id.value();
    auto pinned = core::resolve_pinned(messages, copy.id, wanted);
    if (!pinned) {
      co_await emit_error(thread_id, pinned.error().to_string());
      co_return;
    }
    copy.pinned_message_id.reset();
    if (*pinned) copy.pinned_message_id = (*pinned)->id;
  }
  if (default_responder) {
    if (copy.kind != core::ThreadKind::team) {
      co_await emit_error(thread_id, core::CoreError::invalid_input("not a team").to_string());
      co_return;
    }
    std::vector<core::TeamMemberRecord> members;
    for (const core::TeamMemberRecord& m : copy.members) {
      if (m.agent_id == *default_responder) {
        members.push_back(m);
        break;
      }
    }
    if (members.empty()) {
      co_await emit_error(thread_id, core::CoreError::invalid_input(
                                         fmt::format("default responder {} is not a team member", *default_responder))
                                         .to_string());
      co_return;
    }
    for (const core::TeamMemberRecord& m : copy.members) {
      if (m.agent_id != *default_responder) members.push_back(m);
    }
    for (std::size_t i = 0; i < members.size(); ++i) members[i].position = static_cast<std::uint32_t>(i);
    copy.members = std::move(members);
  }

  if (auto saved = store->save_thread(copy); !saved) {
    co_await emit_error(thread_id, saved.error().to_string());
    co_return;
  }
  upsert_thread(copy);
  const bool team = copy.kind == core::ThreadKind::team;
  core::CrossBotEvent event = core::cross_bot_event::ThreadUpdated{copy};
  co_await emit_cross_bot(std::move(event));
  if (team) {
    core::CrossBotEvent team_event = core::cross_bot_event::TeamUpdated{std::move(copy)};
    co_await emit_cross_bot(std::move(team_event));
  }
}

}  // namespace jov::coordinator
