/*
 * Builds the JSON bodies of the ACP requests and answers the session and probe send, and reads the
 * agent's answers and notifications into plain structs. Readers fall back to absent fields rather
 * than failing, except where a required id or version is missing. Local helpers do the lookups:
 * string_at yields a value only for a string, true_at only for a JSON boolean true, and
 * read_choices flattens nested option groups. acp_stream_text is the hook the line policy uses to
 * reach the text of streamed chunks in place.
 */
#include "providers/acp/messages.h"

#include <limits>

#include "providers/acp/line_policy.h"

namespace jov::providers::acp {

namespace {

// Members are pushed in the order listed, so the written JSON keeps that key order.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.push_back(json::Member{k, v});
  return json::Value(std::move(o));
}

// A present key holding a number, bool or null counts as absent, so optional readers treat
// mistyped fields like missing ones.
std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

// Takes a possibly null object pointer so callers can chain finds without checking. Only a JSON
// boolean true yields true: a string "true" or the number 1 yields false.
bool true_at(const json::Value* v, std::string_view key) {
  if (v == nullptr) return false;
  const json::Value* found = v->find(key);
  return found != nullptr && found->kind() == json::Kind::boolean && found->as_bool();
}

// Appends in document order and recurses into groups. For
// [{"value":"a"},{"name":"G","options":[{"value":"b","name":"B"}]}] the result is (a, "") then (b,
// "B"). The group's own name is dropped, and entries that are not objects or lack a string value
// are skipped.
void read_choices(const json::Value& list, std::vector<ConfigChoice>& out) {
  if (!list.is_array()) return;
  for (const json::Value& entry : list.as_array()) {
    if (!entry.is_object()) continue;
    // An entry with both options and a value is read as a plain choice, and its options are
    // ignored.
    if (const json::Value* group = entry.find("options"); group != nullptr && entry.find("value") == nullptr) {
      read_choices(*group, out);  // a group: its values in order
      continue;
    }
    auto value = string_at(entry, "value");
    if (!value) continue;
    out.push_back(ConfigChoice{std::move(*value), string_at(entry, "name").value_or("")});
  }
}

}  // namespace

json::Value initialize_params(std::string_view client_name, std::string_view client_version) {
  // Every client capability is declared false, so the agent is told not to ask for file reads,
  // file writes or a terminal.
  json::Value fs = object({{"readTextFile", false}, {"writeTextFile", false}});
  json::Value caps = object({{"fs", fs}, {"terminal", false}});
  json::Value info = object({{"name", std::string(client_name)}, {"version", std::string(client_version)}});
  return object({{"protocolVersion", protocol_version}, {"clientCapabilities", caps}, {"clientInfo", info}});
}

json::Value new_session_params(std::string_view cwd) {
  return object({{"cwd", std::string(cwd)}, {"mcpServers", json::Array{}}});
}

json::Value set_config_option_params(std::string_view session_id, std::string_view config_id, std::string_view value) {
  return object(
      {{"sessionId", std::string(session_id)}, {"configId", std::string(config_id)}, {"value", std::string(value)}});
}

json::Value cancel_params(std::string_view session_id) { return object({{"sessionId", std::string(session_id)}}); }

json::Value prompt_params(std::string_view session_id, json::Array blocks) {
  return object({{"sessionId", std::string(session_id)}, {"prompt", json::Value(std::move(blocks))}});
}

json::Value text_block(std::string text) { return object({{"type", "text"}, {"text", std::move(text)}}); }

json::Value image_block(std::string data, std::string mime_type, std::string uri) {
  return object(
      {{"type", "image"}, {"data", std::move(data)}, {"mimeType", std::move(mime_type)}, {"uri", std::move(uri)}});
}

json::Value resource_link_block(std::string name, std::string uri, std::string mime_type, std::int64_t size) {
  return object({{"type", "resource_link"},
                 {"name", std::move(name)},
                 {"uri", std::move(uri)},
                 {"mimeType", std::move(mime_type)},
                 {"size", size}});
}

// Only the unsigned integer kind passes, so a negative, fractional or string version fails. Every
// other field is optional and keeps its default when missing.
std::expected<InitializeAnswer, std::string> read_initialize_answer(const json::Value& result) {
  const json::Value* version = result.find("protocolVersion");
  if (version == nullptr || version->kind() != json::Kind::unsigned_int) {
    return std::unexpected(std::string("initialize answer has no protocolVersion number"));
  }
  InitializeAnswer a;
  a.protocol_version = version->as_unsigned();
  if (const json::Value* info = result.find("agentInfo"); info != nullptr && info->is_object()) {
    a.agent_name = string_at(*info, "name");
    a.agent_version = string_at(*info, "version");
  }
  const json::Value* caps = result.find("agentCapabilities");
  if (caps != nullptr && caps->is_object()) {
    a.load_session = true_at(caps, "loadSession");
    const json::Value* prompt = caps->find("promptCapabilities");
    // true_at tolerates a missing promptCapabilities, which leaves image, audio and embedded
    // context false.
    a.image = true_at(prompt, "image");
    a.audio = true_at(prompt, "audio");
    a.embedded_context = true_at(prompt, "embeddedContext");
    if (const json::Value* session = caps->find("sessionCapabilities"); session != nullptr) {
      const json::Value* list = session->find("list");
      // Any non-null list value counts, so even false or an empty object sets session_list.
      a.session_list = list != nullptr && !list->is_null();
    }
  }
  return a;
}

std::expected<NewSessionAnswer, std::string> read_new_session_answer(const json::Value& result) {
  auto id = string_at(result, "sessionId");
  if (!id) return std::unexpected(std::string("session/new answer has no sessionId"));
  NewSessionAnswer a;
  a.session_id = std::move(*id);
  const json::Value* options = result.find("configOptions");
  if (options == nullptr || !options->is_array()) return a;
  // This is emplaced only once an array is seen. An absent or non-array configOptions stays
  // nullopt, while an empty array gives an empty list.
  a.config_options.emplace();
  for (const json::Value& o : options->as_array()) {
    if (!o.is_object()) continue;
    auto oid = string_at(o, "id");
    auto name = string_at(o, "name");
    if (!oid || !name) continue;
    // kind defaults to an empty string. current_value and choices are filled below only for select
    // options.
    SessionConfigOption opt{std::move(*oid),
                            std::move(*name),
                            string_at(o, "description"),
                            string_at(o, "category"),
                            string_at(o, "type").value_or(""),
                            std::nullopt,
                            {}};
    if (opt.kind == "select") {
      opt.current_value = string_at(o, "currentValue");
      if (const json::Value* list = o.find("options")) read_choices(*list, opt.choices);
    }
    a.config_options->push_back(std::move(opt));
  }
  return a;
}

const json::Value* read_stop_reason(const json::Value& result) { return result.find("stopReason"); }

// Returns a mutable pointer into line so the line layer can rewrite the chunk's text in place. It
// is null for anything but a session/update reply or thought chunk with a string content.text, and
// it stays valid only while line is not restructured.
std::string* acp_stream_text(json::Value& line) {
  const json::Value* method = line.find("method");
  if (method == nullptr || !method->is_string() || method->as_string() != "session/update") return nullptr;
  json::Value* params = line.find("params");
  json::Value* update = params != nullptr ? params->find("update") : nullptr;
  if (update == nullptr) return nullptr;
  const json::Value* kind = update->find("sessionUpdate");
  if (kind == nullptr || !kind->is_string() ||
      (kind->as_string() != "agent_message_chunk" && kind->as_string() != "agent_thought_chunk")) {
    return nullptr;
  }
  json::Value* content = update->find("content");
  json::Value* text = content != nullptr ? content->find("text") : nullptr;
  return text != nullptr && text->is_string() ? &text->as_string() : nullptr;
}

std::expected<SessionUpdate, std::string> read_session_update(const json::Value& params) {
  auto session = string_at(params, "sessionId");
  if (!session) return std::unexpected("no sessionId");
  const json::Value* update = params.find("update");
  if (update == nullptr || !update->is_object()) return std::unexpected("no update");
  auto kind = string_at(*update, "sessionUpdate");
  if (!kind) return std::unexpected("no update.sessionUpdate");
  SessionUpdate u{std::move(*session), std::move(*kind), std::nullopt};
  if (const json::Value* content = update->find("content"); content != nullptr && content->is_object()) {
    // Comparing the optional with "text" is false when type is missing, so only a text block is
    // checked for its text.
    if (string_at(*content, "type") == "text") {
      u.text = string_at(*content, "text");
      // Other update kinds with a text block but no text still succeed, just without text.
      if (!u.text && (u.kind == "agent_message_chunk" || u.kind == "agent_thought_chunk")) {
        return std::unexpected(u.kind + " without content.text");
      }
    }
  }
  return u;
}

PermissionAsk read_permission_ask(const json::Value& params) {
  PermissionAsk ask;
  // A missing sessionId becomes an empty string rather than a failure, so this reader never fails.
  ask.session_id = string_at(params, "sessionId").value_or("");
  if (const json::Value* tool = params.find("toolCall"); tool != nullptr && tool->is_object()) {
    ask.title = string_at(*tool, "title");
    ask.name = string_at(*tool, "name");
  }
  if (const json::Value* options = params.find("options"); options != nullptr && options->is_array()) {
    for (const json::Value& o : options->as_array()) {
      auto id = string_at(o, "optionId");
      // Options without a string optionId are dropped, since an answer must name one. A missing
      // name or kind becomes empty.
      if (!id) continue;
      ask.options.push_back(
          PermissionOption{std::move(*id), string_at(o, "name").value_or(""), string_at(o, "kind").value_or("")});
    }
  }
  return ask;
}

// The result nests: {"outcome":{"outcome":"selected","optionId":id}}, or
// {"outcome":{"outcome":"cancelled"}} when no option was chosen.
json::Value permission_outcome(const std::optional<std::string>& option_id) {
  json::Value outcome =
      option_id ? object({{"outcome", "selected"}, {"optionId", *option_id}}) : object({{"outcome", "cancelled"}});
  return object({{"outcome", std::move(outcome)}});
}

}  // namespace jov::providers::acp#include "providers/acp/line_policy.h"

