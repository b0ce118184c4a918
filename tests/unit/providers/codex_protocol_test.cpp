// The Codex app-server messages: frames, notifications, server requests and
// the params the session sends.
#include "providers/codex/protocol.h"

#include <string>

#include <gtest/gtest.h>

#include "json/parse.h"
#include "json/write.h"

namespace jov::providers::codex {
namespace {

// Parses the fixture text. A parse failure is recorded as a non-fatal failure naming the text, and
// an empty json::Value is returned, so the case still runs and its own expectation reports the
// mismatch.
json::Value protocol_parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// "response 7 {...}", "error 7 -32600 text", "notification m {...}",
// "request 3 m {...}" or "refused".
std::string protocol_describe(const char* text) {
  // classify_frame returns an empty optional for a frame it refuses. Otherwise the variant is
  // checked in a fixed order: Response first, whose result holds either an RpcError or a
  // json::Value, then Notification, and anything left is taken as a Request.
  auto frame = classify_frame(protocol_parse(text));
  if (!frame) return "refused";
  if (auto* r = std::get_if<frame::Response>(&*frame)) {
    // Ids are written with json::to_text, so an id keeps its JSON form: a string id keeps its
    // quotes and a null id prints as null.
    if (auto* e = std::get_if<RpcError>(&r->result))
      return "error " + json::to_text(r->id) + " " + std::to_string(e->code) + " " + e->message;
    return "response " + json::to_text(r->id) + " " + json::to_text(std::get<json::Value>(r->result));
  }
  if (auto* n = std::get_if<frame::Notification>(&*frame))
    return "notification " + n->method + " " + json::to_text(n->params);
  // std::get throws std::bad_variant_access if the frame holds anything but a Request, and that
  // fails the test instead of passing silently. A request's id is an integer, unlike a response's.
  auto& q = std::get<frame::Request>(*frame);
  return "request " + std::to_string(q.id) + " " + q.method + " " + json::to_text(q.params);
}

// The rules the cases pin down: an integer id with a string method is a request, even id 0. A null
// id with a method is a notification. An id with a non-string method, or with no result, is a
// response with null. An error object wins over a result, and gets a default message when it has
// none. An error that is null, or whose code is missing or not an integer, is refused. A request
// whose id is a string or a fraction is refused. Extra fields such as "ts" are ignored.
TEST(CodexProtocol, ClassifiesFramesAsRealBuildsSendThem) {
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {R"({"id":7,"result":{"a":1}})", R"(response 7 {"a":1})"},
      {R"({"id":7})", "response 7 null"},
      {R"({"id":0,"method":"item/fileChange/requestApproval","params":{}})",
       "request 0 item/fileChange/requestApproval {}"},
      {R"({"method":"turn/started","params":{"x":1},"ts":5,"extra":{}})", R"(notification turn/started {"x":1})"},
      {R"({"id":null,"method":"m"})", "notification m null"},
      {R"({"id":3,"method":5})", "response 3 null"},
      {R"({"id":7,"error":{"code":-32600,"message":"No Active Turn"}})", "error 7 -32600 No Active Turn"},
      {R"({"id":7,"error":{"code":3}})", "error 7 3 codex error without message"},
      {R"({"id":7,"error":{"code":1},"result":{}})", "error 7 1 codex error without message"},
      {R"({"id":-2,"result":1})", "response -2 1"},
      {R"({"id":7,"error":null,"result":{}})", "refused"},
      {R"({"id":7,"error":{"message":"x"}})", "refused"},
      {R"({"id":7,"error":{"code":1.5}})", "refused"},
      // An answer keeps its id as written; which are ours is the connection's to say.
      {R"({"id":"7","result":{}})", R"(response "7" {})"},
      {R"({"id":9223372036854775808,"result":{}})", "response 9223372036854775808 {}"},
      {R"({"result":2})", "response null 2"},
      {R"({"id":null,"error":{"code":-32700,"message":"Parse error"}})", "error null -32700 Parse error"},
      {R"({"jsonrpc":"2.0","x":"a"})", "refused"},
      {R"({"id":"7","method":"m"})", "refused"},
      {R"({"id":1.5,"method":"m"})", "refused"},
      {R"([{"id":1}])", "refused"},
      {R"("text")", "refused"},
      {R"({"params":{}})", "refused"},
  };
  // Each mismatch names the input line, so one failing case doesn't hide the others.
  for (const Case& c : cases) EXPECT_EQ(protocol_describe(c.line), c.want) << c.line;
}

TEST(CodexProtocol, RpcErrorKinds) {
  // is_no_active_turn needs code -32600 and matches the message regardless of case. The same words
  // under -32603 don't count.
  EXPECT_TRUE((RpcError{-32600, "there is NO active TURN"}).is_no_active_turn());
  EXPECT_FALSE((RpcError{-32603, "no active turn"}).is_no_active_turn());
  EXPECT_FALSE((RpcError{-32600, "no active turn"}).is_thread_not_found());
  // is_thread_not_found goes by the message alone: code 1 passes, while -32600 with another
  // message fails.
  EXPECT_TRUE((RpcError{1, "Thread Not Found: t"}).is_thread_not_found());
  // from_rpc puts the code and the message into one line with a fixed prefix.
  EXPECT_EQ(RequestError::from_rpc({-32000, "gone"}).message(), "codex JSON-RPC error -32000: gone");
}

std::string parsed(const char* method, const char* params) {
  // parse_notification always yields a Notification, even for unknown or broken params. Each
  // alternative is turned into one comparable line, and alternatives not listed here fall to
  // "other kind".
  Notification n = parse_notification(method, protocol_parse(params));
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, note::AgentMessageDelta>) return "delta " + x.turn_id + " [" + x.delta + "]";
        if constexpr (std::is_same_v<T, note::ReasoningSummaryDelta>)
          return "reasoning " + x.turn_id + " [" + x.delta + "]";
        if constexpr (std::is_same_v<T, note::TurnCompleted>) {
          // terminal_state gives no value for a status that isn't terminal or isn't known, printed
          // as "-". Otherwise it gives the TurnState, printed as its integer.
          auto state = terminal_state(x.status);
          return "completed " + x.turn_id + " " + x.status.text + " " +
                 (state ? std::to_string(static_cast<int>(*state)) : "-") + (x.error ? " " + *x.error : "");
        }
        if constexpr (std::is_same_v<T, note::MalformedTurnCompleted>)
          return "bad completion " + x.turn_id.value_or("-") + " " + x.reason;
        if constexpr (std::is_same_v<T, note::Error>)
          return std::string("error ") + (x.will_retry ? "retry " : "final ") + x.message;
        if constexpr (std::is_same_v<T, note::Malformed>)
          return "malformed " + x.method + " " + x.reason + (x.blank ? " (blank)" : "");
        if constexpr (std::is_same_v<T, note::Other>) return "other " + x.method;
        // This line runs only for alternatives that no branch above returned for.
        return "other kind";
      },
      n);
}

TEST(CodexProtocol, ReadsNotifications) {
  struct Case {
    const char* method;
    const char* params;
    std::string want;
  };
  // The expected lines print the state as an integer, as parsed does, so the wanted text is built
  // from the enum rather than written as a literal.
  const std::string cancelled = std::to_string(static_cast<int>(core::TurnState::cancelled));
  // An empty agent delta is accepted, but a blank reasoning delta is Malformed with the blank flag
  // set. A missing turnId, or a non-string delta, is Malformed without that flag. A turn/completed
  // with an unknown status still parses as TurnCompleted, with no terminal state. An "error"
  // notification without a message prints its error object as JSON, or falls back to a fixed text
  // when it has neither. An empty method becomes Other.
  const Case cases[] = {
      {"item/agentMessage/delta", R"({"turnId":"t","delta":""})", "delta t []"},
      {"item/agentMessage/delta", R"({"delta":"x"})", "malformed item/agentMessage/delta agent delta without turnId"},
      {"item/agentMessage/delta", R"({"turnId":"t"})",
       "malformed item/agentMessage/delta agent delta without delta text"},
      // Blank text lacks nothing (it has nothing to show); a missing turnId
      // or text does.
      {"item/reasoning/summaryTextDelta", R"({"turnId":"t","delta":"   "})",
       "malformed item/reasoning/summaryTextDelta reasoning summary delta without turnId or text (blank)"},
      {"item/reasoning/summaryTextDelta", R"({"delta":"a"})",
       "malformed item/reasoning/summaryTextDelta reasoning summary delta without turnId or text"},
      {"item/reasoning/summaryTextDelta", R"({"turnId":"t","delta":7})",
       "malformed item/reasoning/summaryTextDelta reasoning summary delta without turnId or text"},
      {"item/reasoning/summaryTextDelta", R"({"turnId":"t","delta":" a "})", "reasoning t [ a ]"},
      {"turn/completed", R"({"turn":{"id":"t","status":"inProgress"}})", "completed t inProgress -"},
      {"turn/completed", R"({"turn":{"id":"t","status":"interrupted"}})", "completed t interrupted " + cancelled},
      {"turn/completed", R"({"turn":{"id":"t","status":"weird"}})", "completed t weird -"},
      {"turn/completed", R"({"turn":{"id":"t","status":"failed","error":{"message":"boom"}}})",
       "completed t failed " + std::to_string(static_cast<int>(core::TurnState::failed)) + " boom"},
      {"turn/completed", R"({"turn":{"id":"t"}})", "bad completion t turn/completed without turn.status"},
      {"turn/completed", R"({"turn":{}})", "bad completion - turn/completed without turn.id or turn.status"},
      {"turn/completed", R"({"turn":{"status":"completed"}})", "bad completion - turn/completed without turn.id"},
      {"error", R"({"error":{"code":5}})", R"(error final {"code":5})"},
      {"error", R"({"error":null,"message":"plain","willRetry":true})", "error retry plain"},
      {"error", R"({})", "error final codex reported an unspecified error"},
      {"thread/started", R"({})", "malformed thread/started thread/started without thread.id"},
      {"", R"({})", "other "},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.method, c.params), c.want) << c.method << " " << c.params;
}

TEST(CodexProtocol, ReadsServerRequests) {
  // The command array is joined with spaces after dropping non-string elements, so ["ls",3,"-l"]
  // gives "ls -l". The detail joins "cwd: " plus the directory and the reason with an em dash.
  auto cmd = parse_server_request(
      0, "item/commandExecution/requestApproval",
      protocol_parse(
          R"({"command":["ls",3,"-l"],"cwd":"/w","reason":"look","turnId":"t","threadId":"h","itemId":"i"})"));
  auto& a = std::get<ApprovalRequest>(cmd);
  EXPECT_EQ(a.summary, "ls -l");
  EXPECT_EQ(a.detail, "cwd: /w \u2014 look");
  EXPECT_EQ(a.turn_id, "t");
  EXPECT_EQ(a.request_id, 0);
  EXPECT_FALSE(a.file_change);
  // A file-change approval has a fixed summary. Its detail puts the reason first, then "root: "
  // with grantRoot, and file_change is set.
  auto file = std::get<ApprovalRequest>(
      parse_server_request(4, "item/fileChange/requestApproval", protocol_parse(R"({"reason":"r","grantRoot":"/g"})")));
  EXPECT_EQ(file.summary, "Apply file changes");
  EXPECT_EQ(file.detail, "r \u2014 root: /g");
  EXPECT_TRUE(file.file_change);
  // With no command given, the summary falls back to "command execution".
  EXPECT_EQ(
      std::get<ApprovalRequest>(parse_server_request(1, "item/commandExecution/requestApproval", protocol_parse("{}")))
          .summary,
      "command execution");
  // execCommandApproval is kept apart from other unknown methods as an UnsupportedApproval.
  // currentTime/read has its own alternative, and any other method is returned as Unsupported with
  // its name.
  EXPECT_TRUE(std::holds_alternative<server_request::UnsupportedApproval>(
      parse_server_request(1, "execCommandApproval", protocol_parse("{}"))));
  EXPECT_TRUE(std::holds_alternative<server_request::CurrentTime>(
      parse_server_request(1, "currentTime/read", protocol_parse("{}"))));
  EXPECT_EQ(std::get<server_request::Unsupported>(parse_server_request(1, "x/y", protocol_parse("{}"))).method, "x/y");
}

TEST(CodexProtocol, BuildsParams) {
  EXPECT_EQ(json::to_text(initialize_params("jov", "0.0.6")),
            R"({"clientInfo":{"name":"jov","version":"0.0.6"},"capabilities":{"experimentalApi":false}})");
  // An empty model string is still written, while std::nullopt leaves "model" out altogether. An
  // empty approval policy is written as given.
  EXPECT_EQ(json::to_text(thread_start_params(std::string(), "/w", "on-request", "workspace-write", true)),
            R"({"model":"","cwd":"/w","approvalPolicy":"on-request","sandbox":"workspace-write","ephemeral":true})");
  EXPECT_EQ(json::to_text(thread_start_params(std::nullopt, "/w", "", "s", true)),
            R"({"cwd":"/w","approvalPolicy":"","sandbox":"s","ephemeral":true})");
  // The first attachment, which has a path, becomes a localImage item with that path. The second,
  // which has none, becomes a text item naming the file, its type and its size in bytes.
  std::vector<core::ProviderAttachment> files = {{"a.png", "image/png", "/s/a.png", 10},
                                                 {"b.pdf", "application/pdf", std::nullopt, 20}};
  // reasoningEffort carries the level exactly as given (" high "), while "effort" carries it
  // trimmed ("high"), and "summary":"auto" is always present.
  EXPECT_EQ(
      json::to_text(turn_start_params_with_reasoning("th", "hi", files, " high ")),
      R"x({"threadId":"th","input":[{"type":"text","text":"hi","text_elements":[]},{"type":"localImage","path":"/s/a.png"},)x"
      R"x({"type":"text","text":"Attachment: b.pdf (application/pdf, 20 bytes)","text_elements":[]}],"summary":"auto","reasoningEffort":" high ","effort":"high"})x");
  // The level goes out under both names, whatever it is; a blank or absent
  // one under neither.
  struct EffortCase {
    std::optional<std::string> effort;
    std::string tail;
  };
  const std::vector<EffortCase> efforts = {
      {std::nullopt, R"("summary":"auto"})"},
      {"  ", R"("summary":"auto"})"},
      {"xhigh", R"("summary":"auto","reasoningEffort":"xhigh","effort":"xhigh"})"},
      {"max\t", R"("summary":"auto","reasoningEffort":"max\t","effort":"max"})"},
      {"ultra", R"("summary":"auto","reasoningEffort":"ultra","effort":"ultra"})"},
  };
  for (const auto& c : efforts) {
    EXPECT_EQ(json::to_text(turn_start_params_with_reasoning("th", "hi", {}, c.effort)),
              R"({"threadId":"th","input":[{"type":"text","text":"hi","text_elements":[]}],)" + c.tail)
        << c.effort.value_or("(none)");
  }
  // permission_response(true) produces "decline" and permission_response(false) produces "accept".
  EXPECT_EQ(json::to_text(permission_response(true)), R"({"decision":"decline"})");
  EXPECT_EQ(json::to_text(permission_response(false)), R"({"decision":"accept"})");
}

}  // namespace
}  // namespace jov::providers::codex
