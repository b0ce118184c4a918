// The rules for an agent's folders of threads.
//
// How a folder's name and emoji are cleaned and limited, when a name is
// taken, the order in which an agent's folders are shown, and how a
// requested new order is checked and turned into positions. The folder
// routes judge a request with them before they queue it, and the
// coordinator judges it again when it executes it.
//
// Names and emoji are trimmed of Unicode white space and counted in Unicode
// characters. Two names of one agent clash when they are equal after full
// Unicode lower-casing ("É" and "é" clash). Display order: ascending
// position, then ascending id compared byte by byte.
//
// Pure functions over the folder list the caller passes: they read nothing
// else, change nothing and are safe from any thread. Each failure is a
// `FolderError`, whose text is what clients and event streams see.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/folder.h"
#include "core/ids.h"

namespace jov::core {

inline constexpr std::size_t kFolderNameMaxChars = 60;
inline constexpr std::size_t kFolderEmojiMaxChars = 16;

struct FolderError {
  // "folder name must not be empty"
  struct NameEmpty {
    friend bool operator==(const NameEmpty&, const NameEmpty&) = default;
  };
  // "folder name must be at most 60 characters"
  struct NameTooLong {
    friend bool operator==(const NameTooLong&, const NameTooLong&) = default;
  };
  // "folder emoji must be at most 16 characters"
  struct EmojiTooLong {
    friend bool operator==(const EmojiTooLong&, const EmojiTooLong&) = default;
  };
  // "agent {agent_id} already has a folder named {name quoted}"
  struct DuplicateName {
    AgentId agent_id;
    std::string name;  // as the request gave it
    friend bool operator==(const DuplicateName&, const DuplicateName&) = default;
  };
  // "no such folder {folder_id}"
  struct NotFound {
    FolderId folder_id;
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  // "folder {folder_id} belongs to agent {owner}, not {expected}"
  struct WrongAgent {
    FolderId folder_id;
    AgentId owner;
    AgentId expected;
    friend bool operator==(const WrongAgent&, const WrongAgent&) = default;
  };
  // "reorder must list exactly the folders of agent {agent_id} (missing
  // [..], unexpected [..])", each list of quoted ids in ascending byte order.
  struct OrderIncomplete {
    AgentId agent_id;
    std::vector<FolderId> missing;
    std::vector<FolderId> unexpected;
    friend bool operator==(const OrderIncomplete&, const OrderIncomplete&) = default;
  };

  std::variant<NameEmpty, NameTooLong, EmojiTooLong, DuplicateName, NotFound, WrongAgent, OrderIncomplete> value;

  // The stable code the HTTP side reports: "folder_name_empty",
  // "folder_name_too_long", "folder_emoji_too_long", "folder_name_duplicate",
  // "folder_not_found", "folder_wrong_agent", "folder_order_incomplete".
  std::string_view code() const;
  // The display text (above).
  std::string to_string() const;

  friend bool operator==(const FolderError&, const FolderError&) = default;
};

// The name trimmed; `NameEmpty` when nothing is left, `NameTooLong` above 60
// characters.
std::expected<std::string, FolderError> normalize_folder_name(std::string_view name);

// The emoji trimmed, unset when nothing is left; `EmojiTooLong` above 16
// characters.
std::expected<std::optional<std::string>, FolderError> normalize_folder_emoji(std::string_view emoji);

// `DuplicateName` {agent, name as given} when another folder of `agent`
// (any folder of the agent but `ignore`) has the same name after full
// Unicode lower-casing. Folders of other agents never clash.
std::expected<void, FolderError> ensure_unique_name(std::span<const FolderRecord> folders, const AgentId& agent,
                                                    std::string_view name, const std::optional<FolderId>& ignore);

// Copies of the agent's folders in display order (a stable sort).
std::vector<FolderRecord> folders_of_agent(std::span<const FolderRecord> folders, const AgentId& agent);

// The agent's folders in the requested order, each at its index as position
// and otherwise unchanged. `OrderIncomplete` unless the request names every
// folder of the agent exactly once and nothing else; when only the count is
// wrong (an id repeated), both of its lists are empty.
std::expected<std::vector<FolderRecord>, FolderError> apply_reorder(std::span<const FolderRecord> folders,
                                                                    const AgentId& agent,
                                                                    std::span<const FolderId> requested);

}  // namespace jov::core

template <>
struct fmt::formatter<jov::core::FolderError> : fmt::formatter<std::string> {
  auto format(const jov::core::FolderError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
