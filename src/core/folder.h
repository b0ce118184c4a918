// The record of one folder: a named group of an agent's threads.
//
// JSON: written only, as a compact object with the fields in declaration
// order, an unset emoji as null (the store rebuilds the record from its
// columns). The rules that clean names and order folders live in
// core/rules/folder_rules.h.
//
// A plain value: safe to copy and move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ids.h"
#include "json/write.h"

namespace jov::core {

struct FolderRecord {
  FolderId id;
  AgentId agent_id;
  std::string name;
  std::optional<std::string> emoji;
  std::uint32_t position = 0;  // place among the agent's folders

  friend bool operator==(const FolderRecord&, const FolderRecord&) = default;
};

// write_json writes the record as an object; write_json_fields writes its
// keys and values without the braces, for a record that stands flattened
// after an event's tag.
void write_json(json::Writer& w, const FolderRecord& x);
void write_json_fields(json::Writer& w, const FolderRecord& x);

}  // namespace jov::core
