// Management commands: the dispatch of every `CrossBotCommand` and the
// thread and team setting updates.
//
// Each operation re-checks its command against the live state (the HTTP side
// judged it against an older view), writes through the store, changes the
// live state only after the write succeeded and then publishes its events.
// The first refusal publishes one "error" event and ends the command.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "core/clock.h"
#include "coordinator/coordinator_impl.h"
#include "core/rules/links.h"
#include "core/rules/replies.h"

namespace jov::coordinator {

namespace {

// The most characters a team description may hold, counted after trimming.
constexpr std::size_t kTeamDescriptionMaxChars = 120;

// The agent a thread's folder must belong to: a direct thread's agent, or
// the agent of a team's first member entry.
std::optional<core::AgentId> folder_owner_of(const core::ThreadRecord& thread) {
  if (thread.kind == core::ThreadKind::direct) return thread.direct_agent;
  if (thread.members.empty()) return std::nullopt;
  return thread.members.front().agent_id;
}

// One step of a thread update: the thread changed, or the refusal.
using UpdateStep = std::expected<void, Refusal>;

// The steps of a thread update that need no live state: each changes
// `thread` as its field asks, or refuses.

// A title is trimmed and must not end up empty.
UpdateStep retitle(core::ThreadRecord& thread, const std::optional<std::string>& title) {
  if (!title) return {};
  std::string trimmed = base::trim_unicode(*title);
  if (trimmed.empty()) {
    return std::unexpected(Refusal::of(thread.id, core::CoreError::invalid_input("thread title must not be empty")));
  }
  thread.title = std::move(trimmed);
  return {};
}

// Teams only; trimmed, at most kTeamDescriptionMaxChars, empty clears it.
UpdateStep redescribe(core::ThreadRecord& thread, const std::optional<std::string>& description) {
  if (!description) return {};
  if (thread.kind != core::ThreadKind::team) {
    return std::unexpected(
        Refusal::of(thread.id, core::CoreError::invalid_input("description is only supported for teams")));
  }
  std::string trimmed = base::trim_unicode(*description);
  if (base::char_count(trimmed) > kTeamDescriptionMaxChars) {
    return std::unexpected(
        Refusal::of(thread.id, core::CoreError::invalid_input(fmt::format(
                                   "team description must be at most {} characters", kTeamDescriptionMaxChars))));
  }
  thread.description = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
  return {};
}

// Archiving keeps the first archive time; unarchiving clears it.
UpdateStep mark_pinned_and_archived(core::ThreadRecord& thread, std::optional<bool> pinned,
                                    std::optional<bool> archived) {
  if (pinned) thread.pinned = *pinned;
  if (archived) {
    if (!*archived) {
      thread.archived_at_ms.reset();
    } else if (!thread.archived_at_ms) {
      thread.archived_at_ms = core::now_ms();
    }
  }
  return {};
}

// A cleared link is the empty text, which normalizes to none.
UpdateStep relink(core::ThreadRecord& thread, const core::ThreeWay<std::string>& link_url) {
  if (link_url.is_keep()) return {};
  const std::string_view text = link_url.is_set() ? std::string_view(link_url.value()) : "";
  auto link = core::normalize_external_link(text);
  if (!link) return std::unexpected(Refusal{thread.id, link.error().to_string()});
  thread.link_url = std::move(*link);
  return {};
}

// Teams only: the member moves to the front, the others keep their order,
// and the positions are numbered again from 0.
UpdateStep put_responder_first(core::ThreadRecord& thread, const std::optional<core::AgentId>& default_responder) {
  if (!default_responder) return {};
  if (thread.kind != core::ThreadKind::team) {
    return std::unexpected(Refusal::of(thread.id, core::CoreError::invalid_input("not a team")));
  }
  std::vector<core::TeamMemberRecord> members;
  for (const core::TeamMemberRecord& m : thread.members) {
    if (m.agent_id == *default_responder) {
      members.push_back(m);
      break;
    }
  }
  if (members.empty()) {
    return std::unexpected(Refusal::of(
        thread.id,
        core::CoreError::invalid_input(fmt::format("default responder {} is not a team member", *default_responder))));
  }
  for (const core::TeamMemberRecord& m : thread.members) {
    if (m.agent_id != *default_responder) members.push_back(m);
  }
  for (std::size_t i = 0; i < members.size(); ++i) members[i].position = static_cast<std::uint32_t>(i);
  thread.members = std::move(members);
  return {};
}

// The request a delegation command makes.
core::DelegationRequest delegation_request(core::cross_bot::Delegate c) {
  return core::DelegationRequest{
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
}

}  // namespace

boost::asio::awaitable<void> CoordinatorImpl::handle_cross_bot(core::CrossBotCommand command) {
  namespace cb = core::cross_bot;
  // One overload per command and no catch-all: a command added to
  // `CrossBotCommand` without a handler here does not compile. The handlers
  // start suspended and take their arguments by value.
  boost::asio::awaitable<void> handled = std::visit(
      base::Overloaded{
          [this](cb::PostMessage& c) {
            return send_user_message_from(std::move(c.thread_id), std::move(c.body), std::move(c.mentions), c.all,
                                          std::move(c.reply_to_id), std::move(c.attachment_ids), std::move(c.actor));
          },
          [this](cb::UpdateTeam& c) { return update_team(std::move(c)); },
          [this](cb::UpdateThread& c) { return update_thread(std::move(c)); },
          [this](cb::CreateFolder& c) {
            return create_folder(std::move(c.agent_id), std::move(c.name), std::move(c.emoji));
          },
          [this](cb::UpdateFolder& c) {
            return update_folder(std::move(c.folder_id), std::move(c.name), std::move(c.emoji));
          },
          [this](cb::DeleteFolder& c) { return delete_folder(std::move(c.folder_id)); },
          [this](cb::ReorderFolders& c) { return reorder_folders(std::move(c.agent_id), std::move(c.folder_ids)); },
          [this](cb::UpsertProvider& c) { return upsert_provider(std::move(c.provider)); },
          [this](cb::DeleteProvider& c) { return delete_provider(std::move(c.provider_id)); },
          [this](cb::UpdateAgent& c) { return update_agent(std::move(c)); },
          [this](cb::DuplicateAgent& c) { return duplicate_agent(std::move(c)); },
          [this](cb::DeleteAgent& c) { return delete_agent(std::move(c.agent_id)); },
          [this](cb::DeleteThread& c) { return delete_thread(std::move(c.thread_id)); },
          [this](cb::SetReadState& c) {
            return set_thread_read_state(std::move(c.thread_id), std::move(c.viewer), c.read);
          },
          [this](cb::SetSnooze& c) {
            return set_thread_snooze(std::move(c.thread_id), std::move(c.viewer), std::move(c.snooze));
          },
          [this](cb::MarkAgentRead& c) { return mark_agent_read(std::move(c.agent_id), std::move(c.viewer)); },
          [this](cb::AddMember& c) {
            return add_member(std::move(c.thread_id), std::move(c.agent_id), std::move(c.actor));
          },
          [this](cb::RemoveMember& c) {
            return remove_member(std::move(c.thread_id), std::move(c.agent_id), std::move(c.actor));
          },
          [this](cb::Delegate& c) { return delegate(delegation_request(std::move(c))); },
          [this](cb::CancelDelegation& c) {
            return cancel_delegation(std::move(c.delegation_id), std::move(c.reason));
          },
          [this](cb::SetHold& c) {
            return set_hold(std::move(c.thread_id), std::move(c.agents), c.hold, c.all, std::move(c.actor));
          },
      },
      command);
  co_await std::move(handled);
}

boost::asio::awaitable<void> CoordinatorImpl::update_team(core::cross_bot::UpdateTeam command) {
  core::cross_bot::UpdateThread update;
  update.thread_id = std::move(command.thread_id);
  update.title = std::move(command.title);
  update.actor = std::move(command.actor);
  co_await update_thread(std::move(update), std::move(command.default_responder));
}

std::expected<core::ThreadRecord, Refusal> CoordinatorImpl::check_thread_update(
    const core::cross_bot::UpdateThread& command, const std::optional<core::AgentId>& default_responder) const {
  const core::ThreadId& thread_id = command.thread_id;
  const core::ThreadRecord* found = find_thread(thread_id);
  if (found == nullptr) {
    return std::unexpected(Refusal::of(thread_id, core::CoreError::unknown_thread(thread_id)));
  }
  core::ThreadRecord copy = *found;
  // The steps in the order their refusals take precedence.
  UpdateStep applied = retitle(copy, command.title);
  if (applied) applied = redescribe(copy, command.description);
  if (applied) applied = mark_pinned_and_archived(copy, command.pinned, command.archived);
  if (applied) applied = refile_thread(copy, command.folder_id);
  if (applied) applied = relink(copy, command.link_url);
  if (applied) applied = repin_message(copy, command.pinned_message_id);
  if (applied) applied = put_responder_first(copy, default_responder);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return copy;
}

UpdateStep CoordinatorImpl::refile_thread(core::ThreadRecord& thread,
                                          const core::ThreeWay<core::FolderId>& folder_id) const {
  if (folder_id.is_clear()) thread.folder_id.reset();
  if (!folder_id.is_set()) return {};
  const core::FolderId& wanted = folder_id.value();
  const core::FolderRecord* folder = folders.find(wanted);
  if (folder == nullptr) {
    std::string text = core::FolderError{core::FolderError::NotFound{wanted}}.to_string();
    return std::unexpected(Refusal{thread.id, std::move(text)});
  }
  const std::optional<core::AgentId> owner = folder_owner_of(thread);
  if (!owner || *owner != folder->agent_id) {
    core::FolderError wrong{
        core::FolderError::WrongAgent{folder->id, folder->agent_id, owner.value_or(core::AgentId("(none)"))}};
    return std::unexpected(Refusal{thread.id, wrong.to_string()});
  }
  thread.folder_id = folder->id;
  return {};
}

UpdateStep CoordinatorImpl::repin_message(core::ThreadRecord& thread,
                                          const core::ThreeWay<core::MessageId>& pinned_message_id) const {
  if (pinned_message_id.is_keep()) return {};
  thread.pinned_message_id.reset();
  if (!pinned_message_id.is_set()) return {};
  auto pinned = message_in_thread(thread.id, pinned_message_id.value());
  if (!pinned) return std::unexpected(Refusal{thread.id, std::move(pinned.error())});
  thread.pinned_message_id = pinned->id;
  return {};
}

boost::asio::awaitable<void> CoordinatorImpl::update_thread(core::cross_bot::UpdateThread command,
                                                            std::optional<core::AgentId> default_responder) {
  const core::ThreadId thread_id = command.thread_id;
  auto checked = check_thread_update(command, default_responder);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::ThreadRecord copy = std::move(*checked);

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
