// The Codex app-server protocol as this system speaks it: JSON-RPC 2.0 over
// newline-delimited JSON on the child's standard input and output.
//
// Pure conversions between JSON values and records, no input or output and
// no state: the sorting of one incoming value into response, notification or
// server request (classify_frame), the items the connection hands its owner
// (Inbound), the typed reading of the notifications and server requests the
// session acts on, the errors of requests, and the builders of the params the
// session sends. Keys are read by exact name; a member of the wrong type
// counts as absent; built objects keep their keys in the order written.
//
// Real Codex builds differ from the letter of JSON-RPC in ways accepted here:
// replies without "jsonrpc", extra top-level members, server request ids
// from 0, notifications before the client's "initialized".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/attachment.h"
#include "core/turn.h"
#include "json/value.h"
#include "providers/jsonrpc/frames.h"

namespace jov::providers::codex {

struct RpcError {
  std::int64_t code = 0;
  std::string message;

  // Code -32600 and a message holding "no active turn" (ASCII case ignored).
  bool is_no_active_turn() const;
  // A message holding "thread not found" (ASCII case ignored), any code.
  bool is_thread_not_found() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// Why a request got no result: an error answer (or the end of the
// connection, -32000), a transport failure, or its deadline.
struct RequestError {
  enum class Kind { rpc, transport, deadline };
  Kind kind = Kind::transport;
  RpcError rpc;           // for rpc
  std::string transport;  // for transport and deadline

  static RequestError from_rpc(RpcError e) { return {Kind::rpc, std::move(e), {}}; }
  static RequestError from_transport(std::string text) { return {Kind::transport, {}, std::move(text)}; }
  static RequestError from_deadline(std::string text) { return {Kind::deadline, {}, std::move(text)}; }
  bool is_rpc() const { return kind == Kind::rpc; }
  bool is_deadline() const { return kind == Kind::deadline; }
  // Transport, deadline: its text; Rpc: "codex JSON-RPC error {code}: {message}".
  std::string message() const;
};

namespace frame {
struct Response {
  // As written: the client's ids are integers, and the connection reports an
  // answer with any other id as one to no request it made.
  json::Value id;
  std::variant<json::Value, RpcError> result;
};
struct Notification {
  std::string method;
  json::Value params;
};
struct Request {
  std::int64_t id = 0;
  std::string method;
  json::Value params;
};
}  // namespace frame
using Frame = std::variant<frame::Response, frame::Notification, frame::Request>;

// Sorts one parsed line; none when it is no usable frame. A string "method"
// makes a request (with an "id" that is not null, an integer within 64 bits)
// or a notification; without one, an "id" that is not null, a "result" or an
// "error" make an answer, an error answer when "error" is present (an object
// with an integer "code"); anything else is none.
std::optional<Frame> classify_frame(json::Value value);

namespace inbound {
struct Notification {
  std::string method;
  json::Value params;
};
struct Request {
  std::int64_t id = 0;
  std::string method;
  json::Value params;
};
// The answer to one of the session's calls (Connection::call), in its place
// among the other items.
struct Response {
  std::int64_t id = 0;
  std::expected<json::Value, RequestError> result;
};
// An answer to a request of ours that nobody waits for any more.
struct UnmatchedResponse {
  std::int64_t id = 0;
};
// A line of no use: unreadable, no frame, or an answer to no request of ours.
using Malformed = jsonrpc::incoming::Malformed;
struct Closed {
  std::string reason;  // always the last item
};
}  // namespace inbound
using Inbound = std::variant<inbound::Notification, inbound::Request, inbound::Response, inbound::UnmatchedResponse,
                             inbound::Malformed, inbound::Closed>;

enum class TurnStatusKind { completed, failed, interrupted, in_progress, other };
struct TurnStatus {
  TurnStatusKind kind = TurnStatusKind::other;
  std::string text;  // as received (kept for other)
  static TurnStatus parse(std::string_view text);
};
// completed -> completed, failed -> failed, interrupted -> cancelled; none otherwise.
std::optional<core::TurnState> terminal_state(const TurnStatus& status);

namespace note {
struct ThreadStarted {
  std::string thread_id;
};
struct TurnStarted {
  std::string turn_id;
  std::optional<std::string> thread_id;
};
struct AgentMessageDelta {
  std::optional<std::string> thread_id;
  std::optional<std::string> item_id;
  std::string turn_id;
  std::string delta;
};
struct TurnCompleted {
  TurnStatus status;
  std::optional<std::string> thread_id;
  std::optional<std::string> error;
  std::string turn_id;
};
struct ReasoningSummaryDelta {
  std::string turn_id;
  std::string delta;
};
struct ReasoningSummaryPartAdded {
  std::string turn_id;
};
struct Error {
  bool will_retry = false;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::string message;
};
struct Warning {
  std::optional<std::string> thread_id;
  std::string message;
};
struct MalformedTurnCompleted {
  std::optional<std::string> turn_id;
  std::string reason;
};
struct Other {
  std::string method;
};
struct Malformed {
  std::string method;
  std::string reason;
  bool blank = false;  // it lacks nothing: its text is blank (a reasoning delta)
};
}  // namespace note
using Notification = std::variant<note::ThreadStarted, note::TurnStarted, note::AgentMessageDelta, note::TurnCompleted,
                                  note::ReasoningSummaryDelta, note::ReasoningSummaryPartAdded, note::Error,
                                  note::Warning, note::MalformedTurnCompleted, note::Other, note::Malformed>;

// Never fails: missing fields give MalformedTurnCompleted or Malformed,
// unknown methods Other.
Notification parse_notification(std::string_view method, const json::Value& params);

struct ApprovalRequest {
  std::string summary;
  std::string detail;
  std::optional<std::string> thread_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> item_id;
  std::int64_t request_id = 0;
  bool file_change = false;
};

namespace server_request {
struct UnsupportedApproval {
  std::int64_t id = 0;
  std::string method;
};
struct CurrentTime {
  std::int64_t id = 0;
};
struct Unsupported {
  std::int64_t id = 0;
  std::string method;
};
}  // namespace server_request
using ServerRequest = std::variant<ApprovalRequest, server_request::UnsupportedApproval, server_request::CurrentTime,
                                   server_request::Unsupported>;

ServerRequest parse_server_request(std::int64_t id, std::string_view method, const json::Value& params);

// null: none; a string: itself; an object: its string "message", else its
// compact JSON; anything else: its compact JSON.
std::optional<std::string> error_message(const json::Value& value);

json::Value initialize_params(std::string_view name, std::string_view version);
json::Value thread_start_params(const std::optional<std::string>& model, std::string_view cwd,
                                std::string_view approval_policy, std::string_view sandbox, bool ephemeral);
json::Value turn_start_params_with_attachments(std::string_view thread_id, std::string_view text,
                                               const std::vector<core::ProviderAttachment>& attachments);
// As turn_start_params_with_attachments, then "summary": "auto" and, for a
// level that is not blank, "reasoningEffort" (exactly as given) and "effort"
// (trimmed).
json::Value turn_start_params_with_reasoning(std::string_view thread_id, std::string_view text,
                                             const std::vector<core::ProviderAttachment>& attachments,
                                             const std::optional<std::string>& reasoning_effort);
json::Value turn_interrupt_params(std::string_view thread_id, std::string_view turn_id);
// {"decision": "decline"} when declining, {"decision": "accept"} otherwise.
json::Value permission_response(bool decline);

}  // namespace jov::providers::codex
