// Folder commands: create, rename or re-mark, delete and reorder an agent's
// folders. Every refusal is published without a thread; every success ends
// with "folders_changed" for the folder's agent.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "coordinator/coordinator_impl.h"

namespace jov::coordinator {

namespace {

// Checks and applies folder commands against the in-memory `folders` and the store. Each command
// runs a const check method that validates input and builds the resulting records without touching
// state; then it saves to the store, upserts into memory and publishes folders_changed for the
// folder's agent. A refusal from a check and a store error both leave memory unchanged. Deleting a
// folder also clears the folder on the threads that held it and publishes each such thread as
// ThreadUpdated.
std::string unknown_agent_text(const core::AgentId& agent_id) {
  return core::CoreError::invalid_input(fmt::format("unknown agent {}", agent_id)).to_string();
}

Refusal folder_not_found(const core::FolderId& folder_id) {
  return Refusal{std::nullopt, core::FolderError{core::FolderError::NotFound{folder_id}}.to_string()};
}

}  // namespace

std::expected<core::FolderRecord, Refusal> CoordinatorImpl::check_new_folder(
    const core::AgentId& agent_id, std::string_view name, const std::optional<std::string>& emoji) const {
  // The checks run in order (agent exists, fields are valid, name is unique among the agent's
  // folders), and the first failure is the refusal returned.
  if (find_agent(agent_id) == nullptr) return std::unexpected(Refusal{std::nullopt, unknown_agent_text(agent_id)});
  auto fields = validated_folder_fields(name, emoji);
  if (!fields) return std::unexpected(Refusal{std::nullopt, fields.error().to_string()});
  // No own id is passed: a new folder has none yet, so every existing folder name of the agent
  // counts.
  if (auto unique = core::ensure_unique_name(folders, agent_id, fields->first, std::nullopt); !unique) {
    return std::unexpected(Refusal{std::nullopt, unique.error().to_string()});
  }
  // The new folder goes last: its position is the number of folders the agent already has, e.g.
  // three existing folders give position 3.
  std::size_t count = 0;
  for (const core::FolderRecord& f : folders) {
    if (f.agent_id == agent_id) ++count;
  }
  return core::FolderRecord{
      .id = core::FolderId(),
      .agent_id = agent_id,
      .name = std::move(fields->first),
      .emoji = std::move(fields->second),
      .position = count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                    : static_cast<std::uint32_t>(count),
  };
}

boost::asio::awaitable<void> CoordinatorImpl::create_folder(core::AgentId agent_id, std::string name,
                                                            std::optional<std::string> emoji) {
  // The check reads its arguments by reference, so agent_id is still intact for the
  // folders_changed event at the end.
  auto record = check_new_folder(agent_id, name, emoji);
  if (!record) {
    co_await refuse(std::move(record.error()));
    co_return;
  }
  if (auto saved = store->save_folder(*record); !saved) {
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  // Memory takes the record only after save_folder succeeds, so a store failure leaves the folder
  // absent both in memory and in the event.
  upsert_folder(std::move(*record));
  co_await emit_folders_changed(agent_id);
}

std::expected<core::FolderRecord, Refusal> CoordinatorImpl::check_folder_update(
    const core::FolderId& folder_id, const std::optional<std::string>& name,
    const std::optional<std::string>& emoji) const {
  const core::FolderRecord* found = folders.find(folder_id);
  if (found == nullptr) return std::unexpected(folder_not_found(folder_id));
  // Changes go to a copy, so a refusal partway through (e.g. a valid name but a bad emoji) leaves
  // the in-memory folder untouched.
  core::FolderRecord copy = *found;
  if (name) {
    // Only the name is validated here; the emoji goes through its own normalization below, because
    // either field may be absent.
    auto fields = validated_folder_fields(*name, std::nullopt);
    if (!fields) return std::unexpected(Refusal{std::nullopt, fields.error().to_string()});
    // The folder's own id is passed here where creation passes none, so keeping its current name
    // is not a clash with itself.
    if (auto unique = core::ensure_unique_name(folders, copy.agent_id, fields->first, copy.id); !unique) {
      return std::unexpected(Refusal{std::nullopt, unique.error().to_string()});
    }
    copy.name = std::move(fields->first);
  }
  // With neither field given, the copy equals the found record and is still saved and published.
  if (emoji) {
    auto normalized = core::normalize_folder_emoji(*emoji);
    if (!normalized) return std::unexpected(Refusal{std::nullopt, normalized.error().to_string()});
    copy.emoji = std::move(*normalized);
  }
  return copy;
}

boost::asio::awaitable<void> CoordinatorImpl::update_folder(core::FolderId folder_id, std::optional<std::string> name,
                                                            std::optional<std::string> emoji) {
  auto checked = check_folder_update(folder_id, name, emoji);
  if (!checked) {
    co_await refuse(std::move(checked.error()));
    co_return;
  }
  core::FolderRecord copy = std::move(*checked);
  if (auto saved = store->save_folder(copy); !saved) {
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  // The agent id is read before `copy` is moved into memory.
  const core::AgentId agent_id = copy.agent_id;
  upsert_folder(std::move(copy));
  co_await emit_folders_changed(agent_id);
}

boost::asio::awaitable<void> CoordinatorImpl::delete_folder(core::FolderId folder_id) {
  const core::FolderRecord* found = folders.find(folder_id);
  if (found == nullptr) {
    co_await refuse(folder_not_found(folder_id));
    co_return;
  }
  // The agent id is copied because `found` points into `folders`, and the erase below would leave
  // it dangling.
  const core::AgentId agent_id = found->agent_id;
  if (auto deleted = store->delete_folder(folder_id); !deleted) {
    co_await emit_error(std::nullopt, deleted.error().to_string());
    co_return;
  }
  // Memory is erased only after the store delete has succeeded.
  folders.erase_if([&](const core::FolderRecord& f) { return f.id == folder_id; });
  // The store already cleared these threads' folder: nothing more to save.
  std::vector<core::ThreadRecord> changed;
  for (core::ThreadRecord& t : threads) {
    if (t.folder_id == folder_id) {
      t.folder_id.reset();
      // Copies are collected because publishing can suspend, and events must not hold references
      // into `threads` meanwhile.
      changed.push_back(t);
    }
  }
  for (core::ThreadRecord& t : changed) {
    core::CrossBotEvent event = core::cross_bot_event::ThreadUpdated{std::move(t)};
    co_await emit_cross_bot(std::move(event));
  }
  co_await emit_folders_changed(agent_id);
}

std::expected<std::vector<core::FolderRecord>, Refusal> CoordinatorImpl::check_folder_order(
    const core::AgentId& agent_id, const std::vector<core::FolderId>& folder_ids) const {
  if (find_agent(agent_id) == nullptr) return std::unexpected(Refusal{std::nullopt, unknown_agent_text(agent_id)});
  // The records returned here are exactly the ones reorder_folders saves and then upserts.
  auto reordered = core::apply_reorder(folders, agent_id, folder_ids);
  if (!reordered) return std::unexpected(Refusal{std::nullopt, reordered.error().to_string()});
  return std::move(*reordered);
}

boost::asio::awaitable<void> CoordinatorImpl::reorder_folders(core::AgentId agent_id,
                                                              std::vector<core::FolderId> folder_ids) {
  auto reordered = check_folder_order(agent_id, folder_ids);
  if (!reordered) {
    co_await refuse(std::move(reordered.error()));
    co_return;
  }
  // All reordered records go to the store in one call before any upsert, so a failure leaves every
  // in-memory position as it was.
  if (auto saved = store->save_folders(*reordered); !saved) {
    co_await emit_error(std::nullopt, saved.error().to_string());
    co_return;
  }
  for (core::FolderRecord& f : *reordered) upsert_folder(std::move(f));
  co_await emit_folders_changed(agent_id);
}

}  // namespace jov::coordinator
