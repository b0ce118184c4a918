/*
 * Converts between Codex app-server JSON values and typed records, with no input, output or state.
 * classify_frame sorts one parsed line into a response, a notification or a server request.
 * parse_notification and parse_server_request then read the fields the session acts on, and the
 * builders at the end produce the params for initialize, thread start, turn start, interrupt and
 * permission answers. Local helpers read nested members by key path and build objects whose keys
 * keep the order written.
 */
#include "providers/codex/protocol.h"

#include <initializer_list>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "json/write.h"

namespace jov::providers::codex {

namespace {

// The member at `path` (objects only); null when any step is missing.
const json::Value* at(const json::Value& v, std::initializer_list<std::string_view> path) {
  // Walks one key per step, so {"turn","id"} reads params.turn.id, and an empty path returns `v`
  // itself.
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    cur = cur->find(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// A member that is present but not a string is treated exactly like a missing one.
std::optional<std::string> text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* m = at(v, path);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

// A JSON integer that fits in a signed 64-bit value.
std::optional<std::int64_t> as_i64(const json::Value& v) {
  // Unsigned values above INT64_MAX, for example 2^63, are rejected. Negative integers pass
  // through, and every other kind, including floating-point numbers and strings, gives none.
  if (v.kind() == json::Kind::unsigned_int) {
    if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v.as_unsigned());
  }
  if (v.kind() == json::Kind::negative_int) return v.as_negative();
  return std::nullopt;
}

// Elements of an initializer_list are const, so each value is copied into the object; keys stay in
// the order given.
json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object o;
  o.reserve(members.size());
  for (const auto& [k, v] : members) o.push_back(json::Member{k, v});
  return json::Value(std::move(o));
}

// One text input item, always with an empty "text_elements" array.
json::Value text_item(std::string text) {
  return object({{"type", "text"}, {"text", json::Value(std::move(text))}, {"text_elements", json::Array{}}});
}

}  // namespace

// Needs both conditions: "No Active Turn" with code -32600 matches, but the same text with -32000
// does not.
bool RpcError::is_no_active_turn() const {
  return code == -32600 && base::ascii_lowercase(message).find("no active turn") != std::string::npos;
}

bool RpcError::is_thread_not_found() const {
  return base::ascii_lowercase(message).find("thread not found") != std::string::npos;
}

// Transport and deadline errors share the `transport` text; only rpc errors are formatted with
// their code.
std::string RequestError::message() const {
  if (kind != Kind::rpc) return transport;
  return fmt::format("codex JSON-RPC error {}: {}", rpc.code, rpc.message);
}

// Takes the value by value so that method, id, params and result can be moved out of it instead of
// copied.
std::optional<Frame> classify_frame(json::Value value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> method;
  if (json::Value* m = value.find("method"); m != nullptr && m->is_string()) method = std::move(m->as_string());
  json::Value* id = value.find("id");
  // A null id counts as no id, so {"method":"x","id":null} becomes a notification rather than a
  // request.
  if (id != nullptr && id->is_null()) id = nullptr;
  json::Value params;
  if (json::Value* p = value.find("params")) params = std::move(*p);

  if (method) {
    if (id == nullptr) return Frame(frame::Notification{std::move(*method), std::move(params)});
    // Its id goes back in the answer: an integer.
    const std::optional<std::int64_t> number = as_i64(*id);
    // A request whose id is not a 64-bit integer, such as "abc" or 1.5, is dropped whole instead
    // of being answered.
    if (!number) return std::nullopt;
    return Frame(frame::Request{*number, std::move(*method), std::move(params)});
  }
  const json::Value* error = value.find("error");
  json::Value* result = value.find("result");
  // A frame with none of id, error or result is no usable frame.
  if (id == nullptr && error == nullptr && result == nullptr) return std::nullopt;
  json::Value answered_id = id != nullptr ? std::move(*id) : json::Value();
  // When both "error" and "result" are present, the error wins.
  if (error != nullptr) {
    // A non-object error, or one whose code is missing or not an integer, discards the entire
    // frame.
    if (!error->is_object()) return std::nullopt;
    const json::Value* code = error->find("code");
    std::optional<std::int64_t> number = code ? as_i64(*code) : std::nullopt;
    if (!number) return std::nullopt;
    const json::Value* text = error->find("message");
    // A missing or non-string message is replaced by a fixed text, so an RpcError always has one.
    RpcError e{*number, text != nullptr && text->is_string() ? text->as_string() : "codex error without message"};
    return Frame(frame::Response{std::move(answered_id), std::move(e)});
  }
  // An answer with an id but no result still yields a Response, holding a default-constructed
  // value.
  return Frame(frame::Response{std::move(answered_id), result != nullptr ? std::move(*result) : json::Value()});
}

// Matching is exact and case-sensitive, and the text is kept verbatim: "Completed" becomes `other`
// with the text "Completed".
TurnStatus TurnStatus::parse(std::string_view text) {
  TurnStatus s;
  s.text = std::string(text);
  if (text == "completed")
    s.kind = TurnStatusKind::completed;
  else if (text == "failed")
    s.kind = TurnStatusKind::failed;
  else if (text == "interrupted")
    s.kind = TurnStatusKind::interrupted;
  else if (text == "inProgress")
    s.kind = TurnStatusKind::in_progress;
  else
    s.kind = TurnStatusKind::other;
  return s;
}

// Only the three finished statuses map to a state; "interrupted" maps to cancelled.
std::optional<core::TurnState> terminal_state(const TurnStatus& status) {
  switch (status.kind) {
    case TurnStatusKind::completed:
      return core::TurnState::completed;
    case TurnStatusKind::failed:
      return core::TurnState::failed;
    case TurnStatusKind::interrupted:
      return core::TurnState::cancelled;
    case TurnStatusKind::in_progress:
    case TurnStatusKind::other:
      break;
  }
  return std::nullopt;
}

// An object without a string "message" falls through to the compact JSON of the whole object, so
// {"code":5} yields that object's JSON text.
std::optional<std::string> error_message(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.as_string();
  if (value.is_object()) {
    if (auto text = text_at(value, {"message"})) return text;
  }
  return json::to_text(value);
}

// Dispatches on the exact method. A missing required id or text gives Malformed, naming the method
// and the reason, while a missing optional id such as threadId is simply left empty.
Notification parse_notification(std::string_view method, const json::Value& params) {
  auto malformed = [&](std::string_view reason) {
    return Notification(note::Malformed{std::string(method), std::string(reason)});
  };
  if (method == "thread/started") {
    auto id = text_at(params, {"thread", "id"});
    if (!id) return malformed("thread/started without thread.id");
    return note::ThreadStarted{std::move(*id)};
  }
  if (method == "turn/started") {
    auto id = text_at(params, {"turn", "id"});
    if (!id) return malformed("turn/started without turn.id");
    return note::TurnStarted{std::move(*id), text_at(params, {"threadId"})};
  }
  if (method == "item/agentMessage/delta") {
    auto turn = text_at(params, {"turnId"});
    if (!turn) return malformed("agent delta without turnId");
    auto delta = text_at(params, {"delta"});
    if (!delta) return malformed("agent delta without delta text");
    return note::AgentMessageDelta{text_at(params, {"threadId"}), text_at(params, {"itemId"}), std::move(*turn),
                                   std::move(*delta)};
  }
  // Status is checked first so that the reason names every missing field. When only the status is
  // missing, the record still carries the turn id.
  if (method == "turn/completed") {
    auto turn = text_at(params, {"turn", "id"});
    auto status = text_at(params, {"turn", "status"});
    if (!status) {
      std::string reason =
          turn ? "turn/completed without turn.status" : "turn/completed without turn.id or turn.status";
      return note::MalformedTurnCompleted{std::move(turn), std::move(reason)};
    }
    if (!turn) return note::MalformedTurnCompleted{std::nullopt, "turn/completed without turn.id"};
    std::optional<std::string> error;
    // A turn.error that is JSON null gives no error, through error_message.
    if (const json::Value* e = at(params, {"turn", "error"})) error = error_message(*e);
    return note::TurnCompleted{TurnStatus::parse(*status), text_at(params, {"threadId"}), std::move(error),
                               std::move(*turn)};
  }
  if (method == "item/reasoning/summaryTextDelta") {
    auto turn = text_at(params, {"turnId"});
    auto delta = text_at(params, {"delta"});
    // A delta that is blank after trimming is also refused. `blank` is true only when turnId and
    // delta are both present, which tells blank text apart from missing fields.
    if (!turn || !delta || base::trim_unicode(*delta).empty()) {
      Notification bad = malformed("reasoning summary delta without turnId or text");
      std::get<note::Malformed>(bad).blank = turn && delta;
      return bad;
    }
    return note::ReasoningSummaryDelta{std::move(*turn), std::move(*delta)};
  }
  if (method == "item/reasoning/summaryPartAdded") {
    auto turn = text_at(params, {"turnId"});
    if (!turn) return malformed("reasoning summary part without turnId");
    return note::ReasoningSummaryPartAdded{std::move(*turn)};
  }
  if (method == "error") {
    std::optional<std::string> message;
    // The "error" member is preferred and the top-level "message" is the fallback; without either,
    // a fixed text is used.
    if (const json::Value* e = at(params, {"error"})) message = error_message(*e);
    if (!message) message = text_at(params, {"message"});
    const json::Value* retry = at(params, {"willRetry"});
    // Only an actual boolean true counts; a string "true" or the number 1 leaves will_retry false.
    const bool will_retry = retry != nullptr && retry->kind() == json::Kind::boolean && retry->as_bool();
    return note::Error{will_retry, text_at(params, {"threadId"}), text_at(params, {"turnId"}),
                       message.value_or("codex reported an unspecified error")};
  }
  if (method == "warning") {
    // A warning without a message is kept, with an empty text.
    return note::Warning{text_at(params, {"threadId"}), text_at(params, {"message"}).value_or("")};
  }
  return note::Other{std::string(method)};
}

namespace {

// Skips absent parts and separates the rest with a spaced em dash, so {"cwd: /w", none, "needs
// net"} gives "cwd: /w — needs net", and all parts absent give "".
std::string join_parts(std::initializer_list<std::optional<std::string>> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!part) continue;
    if (!out.empty()) out += " \u2014 ";
    out += *part;
  }
  return out;
}

}  // namespace

ServerRequest parse_server_request(std::int64_t id, std::string_view method, const json::Value& params) {
  if (method == "item/commandExecution/requestApproval") {
    ApprovalRequest a;
    const json::Value* command = at(params, {"command"});
    // A string command is used as is. An array is joined with spaces, skipping non-strings, so
    // ["ls","-la"] gives "ls -la". Any other kind, or no command, gives "command execution".
    if (command != nullptr && command->is_string()) {
      a.summary = command->as_string();
    } else if (command != nullptr && command->is_array()) {
      for (const json::Value& part : command->as_array()) {
        if (!part.is_string()) continue;
        if (!a.summary.empty()) a.summary += ' ';
        a.summary += part.as_string();
      }
    } else {
      a.summary = "command execution";
    }
    std::optional<std::string> cwd = text_at(params, {"cwd"});
    if (cwd) *cwd = "cwd: " + *cwd;
    // Command approvals list cwd before reason, while file-change approvals list reason before
    // root.
    a.detail = join_parts({cwd, text_at(params, {"reason"})});
    a.thread_id = text_at(params, {"threadId"});
    a.turn_id = text_at(params, {"turnId"});
    a.item_id = text_at(params, {"itemId"});
    a.request_id = id;
    a.file_change = false;
    return a;
  }
  if (method == "item/fileChange/requestApproval") {
    ApprovalRequest a;
    a.summary = "Apply file changes";
    std::optional<std::string> root = text_at(params, {"grantRoot"});
    if (root) *root = "root: " + *root;
    a.detail = join_parts({text_at(params, {"reason"}), root});
    a.thread_id = text_at(params, {"threadId"});
    a.turn_id = text_at(params, {"turnId"});
    a.item_id = text_at(params, {"itemId"});
    a.request_id = id;
    a.file_change = true;
    return a;
  }
  // These known approval methods are reported as UnsupportedApproval, separately from the
  // Unsupported kind used for every other method.
  if (method == "applyPatchApproval" || method == "execCommandApproval" ||
      method == "item/permissions/requestApproval") {
    return server_request::UnsupportedApproval{id, std::string(method)};
  }
  if (method == "currentTime/read") return server_request::CurrentTime{id};
  return server_request::Unsupported{id, std::string(method)};
}

// Sends fixed capabilities with experimentalApi off; only the client name and version vary.
json::Value initialize_params(std::string_view name, std::string_view version) {
  return object({{"clientInfo", object({{"name", std::string(name)}, {"version", std::string(version)}})},
                 {"capabilities", object({{"experimentalApi", false}})}});
}

json::Value thread_start_params(const std::optional<std::string>& model, std::string_view cwd,
                                std::string_view approval_policy, std::string_view sandbox, bool ephemeral) {
  json::Object o;
  // "model" is left out when none is given; every other key is always written.
  if (model) o.push_back({"model", *model});
  o.push_back({"cwd", std::string(cwd)});
  o.push_back({"approvalPolicy", std::string(approval_policy)});
  o.push_back({"sandbox", std::string(sandbox)});
  o.push_back({"ephemeral", ephemeral});
  return json::Value(std::move(o));
}

json::Value turn_start_params_with_attachments(std::string_view thread_id, std::string_view text,
                                               const std::vector<core::ProviderAttachment>& attachments) {
  json::Array input;
  // The prompt text is always the first input item, and each attachment follows in order.
  input.push_back(text_item(std::string(text)));
  for (const core::ProviderAttachment& a : attachments) {
    // Only images that have a path become localImage items. Everything else becomes a text line
    // such as "Attachment: a.pdf (application/pdf, 1200 bytes) at /tmp/a.pdf", and the " at …"
    // part is left out when there is no path.
    if (a.mime.starts_with("image/") && a.path) {
      input.push_back(object({{"type", "localImage"}, {"path", *a.path}}));
    } else if (a.path) {
      input.push_back(
          text_item(fmt::format("Attachment: {} ({}, {} bytes) at {}", a.filename, a.mime, a.size_bytes, *a.path)));
    } else {
      input.push_back(text_item(fmt::format("Attachment: {} ({}, {} bytes)", a.filename, a.mime, a.size_bytes)));
    }
  }
  return object({{"threadId", std::string(thread_id)}, {"input", std::move(input)}});
}

json::Value turn_start_params_with_reasoning(std::string_view thread_id, std::string_view text,
                                             const std::vector<core::ProviderAttachment>& attachments,
                                             const std::optional<std::string>& reasoning_effort) {
  json::Value params = turn_start_params_with_attachments(thread_id, text, attachments);
  // "summary" is appended after "threadId" and "input" for every turn, whatever the effort.
  params.as_object().push_back({"summary", "auto"});
  // A missing or whitespace-only effort writes neither key. " high " goes out as reasoningEffort "
  // high " and effort "high".
  const std::string_view level = reasoning_effort ? base::trim_unicode_view(*reasoning_effort) : std::string_view();
  if (!level.empty()) {
    // Current Codex builds read "effort" and drop "reasoningEffort" without a
    // word; older app-servers read only the latter. Both go out.
    params.as_object().push_back({"reasoningEffort", *reasoning_effort});
    params.as_object().push_back({"effort", std::string(level)});
  }
  return params;
}

json::Value turn_interrupt_params(std::string_view thread_id, std::string_view turn_id) {
  return object({{"threadId", std::string(thread_id)}, {"turnId", std::string(turn_id)}});
}

// The answer to an approval request carries only the decision.
json::Value permission_response(bool decline) { return object({{"decision", decline ? "decline" : "accept"}}); }

}  // namespace jov::providers::codex
