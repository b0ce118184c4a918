// The request bodies that create a folder for an agent's threads, rename it
// or change its emoji, and put an agent's folders in a new order.
//
// Read only, by the field tables of json/shape.h: keys matched exactly,
// unknown keys skipped, a repeated key refused, the first missing required
// field refused after the object, and an array of the values in declaration
// order that may stop before any trailing optional field:
//   CreateFolderRequest   {"name" (required), "emoji" (optional)}
//                         "struct CreateFolderRequest with 2 elements"
//   UpdateFolderRequest   {"name","emoji"}, both optional: an empty object or
//                         array leaves the folder as it is
//   ReorderFoldersRequest {"folder_ids"} required
//                         "struct ReorderFoldersRequest with 1 element"
// An optional field given as null is unset, so null cannot remove an emoji;
// an empty or blank emoji does (the folder rules trim it). The list of
// folder ids is read whole, repeats and all; the folder rules judge names,
// emoji and whether the list names exactly the agent's folders.
//
// Plain values: safe to copy and move between threads. Reading fails only
// with the reader's texts and the path of the offending value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "json/read.h"

namespace jov::proto::cross_bot {

// The body of POST /api/agents/{id}/folders.
struct CreateFolderRequest {
  std::string name;
  std::optional<std::string> emoji;

  friend bool operator==(const CreateFolderRequest&, const CreateFolderRequest&) = default;
};

// The body of PATCH /api/folders/{id}; an unset field is left as it is.
struct UpdateFolderRequest {
  std::optional<std::string> name;
  std::optional<std::string> emoji;

  friend bool operator==(const UpdateFolderRequest&, const UpdateFolderRequest&) = default;
};

// The body of PUT /api/agents/{id}/folders/order.
struct ReorderFoldersRequest {
  std::vector<core::FolderId> folder_ids;  // the new order

  friend bool operator==(const ReorderFoldersRequest&, const ReorderFoldersRequest&) = default;
};

bool read_json(json::Reader& r, json::Value& v, CreateFolderRequest& out);
bool read_json(json::Reader& r, json::Value& v, UpdateFolderRequest& out);
bool read_json(json::Reader& r, json::Value& v, ReorderFoldersRequest& out);

}  // namespace jov::proto::cross_bot
