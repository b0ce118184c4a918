// The Agent Client Protocol messages the session and the probe speak, as
// JSON values: builders for what we send, readers for what agents answer.
//
// Readers are lenient where the protocol marks fields optional (a missing or
// mistyped optional field is simply absent) and strict only where the field
// is required for the exchange to make sense; they never throw. Pure
// functions over plain values: safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"

namespace jov::providers::acp {

inline constexpr std::uint64_t protocol_version = 1;

// initialize: protocolVersion 1, default client capabilities (no file
// system, no terminal), clientInfo {name, version}.
json::Value initialize_params(std::string_view client_name, std::string_view client_version);
// session/new: cwd and an empty mcpServers list.
json::Value new_session_params(std::string_view cwd);
json::Value set_config_option_params(std::string_view session_id, std::string_view config_id, std::string_view value);
json::Value cancel_params(std::string_view session_id);
json::Value prompt_params(std::string_view session_id, json::Array blocks);

// Content blocks of a prompt.
json::Value text_block(std::string text);
json::Value image_block(std::string data, std::string mime_type, std::string uri);
json::Value resource_link_block(std::string name, std::string uri, std::string mime_type, std::int64_t size);

struct InitializeAnswer {
  std::uint64_t protocol_version = 0;
  std::optional<std::string> agent_name;
  std::optional<std::string> agent_version;
  bool load_session = false;
  bool image = false;
  bool audio = false;
  bool embedded_context = false;
  bool session_list = false;
};
// Fails with a text when protocolVersion is missing or not a non-negative
// integer.
std::expected<InitializeAnswer, std::string> read_initialize_answer(const json::Value& result);

struct ConfigChoice {
  std::string value;
  std::string name;
};

struct SessionConfigOption {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> category;       // as the agent wrote it
  std::string kind;                          // "select", "boolean", ...
  std::optional<std::string> current_value;  // select options only
  std::vector<ConfigChoice> choices;         // flattened groups, in order
};

struct NewSessionAnswer {
  std::string session_id;
  std::optional<std::vector<SessionConfigOption>> config_options;  // none when absent
};
// Fails with a text when sessionId is missing or not a string. Options that
// lack an id or a name are skipped.
std::expected<NewSessionAnswer, std::string> read_new_session_answer(const json::Value& result);

// The stop reason of a session/prompt answer, as the agent wrote it (any
// JSON value; null when absent).
const json::Value* read_stop_reason(const json::Value& result);

struct SessionUpdate {
  std::string session_id;
  std::string kind;                 // sessionUpdate
  std::optional<std::string> text;  // content of a text content block
};
// Fails with what it lacks: "no sessionId", "no update", "no
// update.sessionUpdate" (each a string, the update an object), or, for a
// reply or thought chunk whose content block is text, "{kind} without
// content.text". Content of another type is no text and no fault.
std::expected<SessionUpdate, std::string> read_session_update(const json::Value& params);

struct PermissionOption {
  std::string option_id;
  std::string name;
  std::string kind;  // allow_once, allow_always, reject_once, reject_always
};
struct PermissionAsk {
  std::string session_id;
  std::optional<std::string> title;
  std::optional<std::string> name;
  std::vector<PermissionOption> options;
};
PermissionAsk read_permission_ask(const json::Value& params);

// RequestPermissionResponse: selected with the option id, else cancelled.
json::Value permission_outcome(const std::optional<std::string>& option_id);

}  // namespace jov::providers::acp
