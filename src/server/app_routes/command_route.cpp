/*
 * Handles the command route. It parses a command envelope, rejects unsupported protocol versions,
 * settles who acts, and queues the command on the coordinator's queue, answering with an ack that
 * names the acting user. A person's message is first checked against the store (its reply target
 * and attachments) and then queued as a cross-bot PostMessage rather than as the client command
 * itself.
 */
#include <fmt/format.h>

#include "base/overloaded.h"
#include "base/text.h"
#include "core/cross_bot_command.h"
#include "json/shape.h"
#include "proto/version.h"
#include "proto/wire.h"
#include "server/api_error.h"
#include "server/requests/caller.h"
#include "server/requests/command_queue.h"
#include "server/requests/message_checks.h"
#include "server/app_routes/routes.h"
#include "server/requests/support.h"

namespace jov::server::app_routes {
namespace {

// Checks a person's message and queues it as a management command.
boost::asio::awaitable<std::expected<void, ApiErrorResponse>> send_user_message(
    const app::AppState& state, core::client_command::SendUserMessage msg, const proto::ids::UserId& user) {
  // Only the records the checks name are read: the replied-to message, the
  // thread and each attachment.
  if (msg.reply_to_id) {
    // Only a reply has a target to check; the first failing check's error becomes the route's
    // answer.
    auto target = requests::validate_message_target(*state.store, msg.thread_id, *msg.reply_to_id);
    if (!target) co_return std::unexpected(target.error());
  }
  auto attached =
      requests::validate_attachment_targets(*state.store, state.attachment_limits, msg.thread_id, msg.attachment_ids);
  if (!attached) co_return std::unexpected(attached.error());
  // The message is rebuilt as a PostMessage with its fields moved out of msg, and the acting user
  // goes in its UserRef.
  core::cross_bot::PostMessage post{
      std::move(msg.thread_id),   std::move(msg.body),           std::move(msg.mentions),          msg.all,
      std::move(msg.reply_to_id), std::move(msg.attachment_ids), core::UserRef{std::nullopt, user}};
  co_return co_await requests::queue_command(state, core::CrossBotCommand(std::move(post)));
}

}  // namespace

namespace {
constexpr json::Field<CommandAck> kCommandAckFields[] = {
    json::written<&CommandAck::v>("v"),
    json::written<&CommandAck::ok>("ok"),
    json::written<&CommandAck::user_id>("user_id"),
};
constexpr json::Shape<CommandAck> kCommandAck{"struct CommandAck", kCommandAckFields};
}  // namespace

void write_json(json::Writer& w, const CommandAck& ack) { json::write_record(w, ack, kCommandAck); }

boost::asio::awaitable<http::Response> command(app::SharedState state, const http::Request& req) {
  auto envelope = requests::parse_json<proto::wire::CommandEnvelope>(req);
  if (!envelope) co_return envelope.error().to_response();
  if (!envelope->supported()) {
    co_return ApiErrorResponse::bad_request("protocol_mismatch", proto::unsupported_version(envelope->v)).to_response();
  }
  // The signed-in person acts; without one, the envelope names who acts.
  const auth::Principal* caller = requests::principal_of(req);
  // A signed-in principal wins. Otherwise an envelope user_id that is blank after Unicode trimming
  // falls back to the state's local user, and any other id is used as sent, untrimmed.
  proto::ids::UserId user = caller                                                ? proto::ids::UserId(caller->user_id)
                            : base::trim_unicode(envelope->user_id.str()).empty() ? state->local_user
                                                                                  : envelope->user_id;

  std::expected<void, ApiErrorResponse> queued;
  if (auto* msg = std::get_if<core::client_command::SendUserMessage>(&envelope->command)) {
    queued = co_await send_user_message(*state, std::move(*msg), user);
  } else {
    queued = co_await requests::queue_command(*state, std::move(envelope->command));
  }
  if (!queued) co_return queued.error().to_response();
  // The ack names the user the command was queued for, which is the local user when neither a
  // principal nor the envelope named one.
  co_return http::Response::json(http::Status::ok, json::to_text(CommandAck{5, true, std::move(user)}));
}

}  // namespace jov::server::app_routes
