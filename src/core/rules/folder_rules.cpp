/*
 * Validates and orders an agent's folders without keeping any state. Each function takes the full
 * folder list and returns a normalized value, a filtered or reordered copy, or a `FolderError`.
 * Names and emoji are trimmed and measured in characters, and a name must be unique within its
 * agent regardless of case. Display order is by position, then id, and `apply_reorder` rewrites
 * positions from a requested list only when that list names exactly the agent's folders.
 */
#include "core/rules/folder_rules.h"

#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/overloaded.h"
#include "base/text.h"

namespace jov::core {
namespace {

// Full Unicode lower-casing, the same in every locale.
std::string lower_case(std::string_view s) {
  // Uses the root locale so letters lower the same everywhere, which keeps the duplicate check
  // independent of the process locale.
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string out;
  text.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// ["a", "b"]: each id quoted, ", " between, [] when empty.
std::string quoted_list(std::span<const FolderId> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += base::quoted(ids[i].str());
  }
  out += "]";
  return out;
}

bool in_display_order(const FolderRecord& a, const FolderRecord& b) {
  // Ties on position fall back to id, so the order is total and repeatable even when stored
  // positions repeat.
  if (a.position != b.position) return a.position < b.position;
  return a.id < b.id;
}

}  // namespace

std::string_view FolderError::code() const {
  // Each case maps to a fixed code string, whatever values the case carries.
  return std::visit(base::Overloaded{
                        [](const NameEmpty&) { return "folder_name_empty"; },
                        [](const NameTooLong&) { return "folder_name_too_long"; },
                        [](const EmojiTooLong&) { return "folder_emoji_too_long"; },
                        [](const DuplicateName&) { return "folder_name_duplicate"; },
                        [](const NotFound&) { return "folder_not_found"; },
                        [](const WrongAgent&) { return "folder_wrong_agent"; },
                        [](const OrderIncomplete&) { return "folder_order_incomplete"; },
                    },
                    value);
}

std::string FolderError::to_string() const {
  return std::visit(
      base::Overloaded{
          [](const NameEmpty&) { return std::string("folder name must not be empty"); },
          [](const NameTooLong&) {
            return fmt::format("folder name must be at most {} characters", kFolderNameMaxChars);
          },
          [](const EmojiTooLong&) {
            return fmt::format("folder emoji must be at most {} characters", kFolderEmojiMaxChars);
          },
          [](const DuplicateName& e) {
            return fmt::format("agent {} already has a folder named {}", e.agent_id, base::quoted(e.name));
          },
          [](const NotFound& e) { return fmt::format("no such folder {}", e.folder_id); },
          [](const WrongAgent& e) {
            return fmt::format("folder {} belongs to agent {}, not {}", e.folder_id, e.owner, e.expected);
          },
          [](const OrderIncomplete& e) {
            return fmt::format("reorder must list exactly the folders of agent {} (missing {}, unexpected {})",
                               e.agent_id, quoted_list(e.missing), quoted_list(e.unexpected));
          },
      },
      value);
}

std::expected<std::string, FolderError> normalize_folder_name(std::string_view name) {
  std::string trimmed = base::trim_unicode(name);
  // Checked after trimming, so a name made only of white space is empty; the length limit applies
  // to the trimmed text in characters, not bytes.
  if (trimmed.empty()) return std::unexpected(FolderError{FolderError::NameEmpty{}});
  if (base::char_count(trimmed) > kFolderNameMaxChars) return std::unexpected(FolderError{FolderError::NameTooLong{}});
  return trimmed;
}

std::expected<std::optional<std::string>, FolderError> normalize_folder_emoji(std::string_view emoji) {
  std::string trimmed = base::trim_unicode(emoji);
  // A blank emoji is not an error: it becomes none.
  if (trimmed.empty()) return std::nullopt;
  if (base::char_count(trimmed) > kFolderEmojiMaxChars) {
    return std::unexpected(FolderError{FolderError::EmojiTooLong{}});
  }
  return trimmed;
}

std::expected<void, FolderError> ensure_unique_name(std::span<const FolderRecord> folders, const AgentId& agent,
                                                    std::string_view name, const std::optional<FolderId>& ignore) {
  const std::string wanted = lower_case(name);
  for (const FolderRecord& folder : folders) {
    // `ignore` skips the folder being renamed, so changing only the case of its own name passes;
    // folders of other agents never clash.
    if (folder.agent_id != agent || (ignore && folder.id == *ignore)) continue;
    // Both sides are lowered, so "Inbox" and "INBOX" clash; the error reports the name as it was
    // passed in.
    if (lower_case(folder.name) == wanted) {
      return std::unexpected(FolderError{FolderError::DuplicateName{agent, std::string(name)}});
    }
  }
  return {};
}

std::vector<FolderRecord> folders_of_agent(std::span<const FolderRecord> folders, const AgentId& agent) {
  std::vector<FolderRecord> own;
  for (const FolderRecord& folder : folders) {
    if (folder.agent_id == agent) own.push_back(folder);
  }
  // stable_sort keeps input order for records equal in both position and id.
  std::stable_sort(own.begin(), own.end(), in_display_order);
  return own;
}

std::expected<std::vector<FolderRecord>, FolderError> apply_reorder(std::span<const FolderRecord> folders,
                                                                    const AgentId& agent,
                                                                    std::span<const FolderId> requested) {
  const std::vector<FolderRecord> current = folders_of_agent(folders, agent);
  auto is_current = [&](const FolderId& id) {
    return std::any_of(current.begin(), current.end(), [&](const FolderRecord& f) { return f.id == id; });
  };
  auto is_requested = [&](const FolderId& id) {
    return std::find(requested.begin(), requested.end(), id) != requested.end();
  };

  std::vector<FolderId> missing;
  for (const FolderRecord& folder : current) {
    if (!is_requested(folder.id)) missing.push_back(folder.id);
  }
  std::vector<FolderId> unexpected;
  for (const FolderId& id : requested) {
    if (!is_current(id)) unexpected.push_back(id);
  }

  // Size is compared too because duplicates slip past both lists. Current [a, b] with requested
  // [a, a, b] has nothing missing or unexpected but three entries, so it is refused with both
  // lists empty.
  if (requested.size() == current.size() && missing.empty() && unexpected.empty()) {
    std::vector<FolderRecord> ordered;
    ordered.reserve(requested.size());
    for (std::size_t i = 0; i < requested.size(); ++i) {
      // Always found, because at this point no requested id is unexpected.
      auto it =
          std::find_if(current.begin(), current.end(), [&](const FolderRecord& f) { return f.id == requested[i]; });
      FolderRecord folder = *it;
      // Positions are rewritten as 0 to n-1 in requested order, whatever they were; the result
      // holds only this agent's folders.
      folder.position = static_cast<std::uint32_t>(i);
      ordered.push_back(std::move(folder));
    }
    return ordered;
  }
  // Sorted so the error's lists, and its message, do not depend on the request or storage order.
  std::sort(missing.begin(), missing.end());
  std::sort(unexpected.begin(), unexpected.end());
  return std::unexpected(FolderError{FolderError::OrderIncomplete{agent, std::move(missing), std::move(unexpected)}});
}

}  // namespace jov::core
