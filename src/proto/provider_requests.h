// The request bodies of the provider routes: creating a provider record,
// changing one, and checking an agent program before a provider is saved.
//
// Read only, by the field tables of json/shape.h: keys matched exactly,
// unknown keys skipped, a repeated key refused, the first missing required
// field refused after the object, and an array of the values in declaration
// order that may stop before any trailing optional or defaulted field:
//   CreateProviderRequest {"kind","label","config" (required),
//                          "models" (optional)}
//                          "struct CreateProviderRequest with 4 elements"
//   UpdateProviderRequest {"label","config","models","is_default"}, all
//                          optional: an empty object or array asks for nothing
//   ProviderCheckRequest  {"kind" (required), "command" (optional),
//                          "args" (default empty), "env" (default empty)}
//                          "struct ProviderCheckRequest with 4 elements"
// An optional field given as null is unset; a defaulted list or map given as
// null is a type error. The kind, configuration and model entries are read by
// their own readers. Nothing is checked beyond the shape: the routes judge
// the values.
//
// Plain values: safe to copy and move between threads. Reading fails only
// with the reader's texts and the path of the offending value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/provider_record.h"
#include "json/read.h"

namespace jov::proto::cross_bot {

// The body of POST /api/providers.
struct CreateProviderRequest {
  core::ProviderKind kind = core::ProviderKind::codex;
  std::string label;
  core::ProviderConfig config;
  std::optional<std::vector<core::ModelOption>> models;

  friend bool operator==(const CreateProviderRequest&, const CreateProviderRequest&) = default;
};

// The body of PATCH /api/providers/{id}; an unset field is left as it is.
struct UpdateProviderRequest {
  std::optional<std::string> label;
  std::optional<core::ProviderConfig> config;
  std::optional<std::vector<core::ModelOption>> models;
  std::optional<bool> is_default;

  friend bool operator==(const UpdateProviderRequest&, const UpdateProviderRequest&) = default;
};

// The body of POST /api/providers/check.
struct ProviderCheckRequest {
  core::ProviderKind kind = core::ProviderKind::codex;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // by name, byte order

  friend bool operator==(const ProviderCheckRequest&, const ProviderCheckRequest&) = default;
};

bool read_json(json::Reader& r, json::Value& v, CreateProviderRequest& out);
bool read_json(json::Reader& r, json::Value& v, UpdateProviderRequest& out);
bool read_json(json::Reader& r, json::Value& v, ProviderCheckRequest& out);

}  // namespace jov::proto::cross_bot
