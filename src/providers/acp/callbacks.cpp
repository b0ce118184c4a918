/*
 * Handles the agent's session/update notifications and session/request_permission requests,
 * coordinating both through Shared. Updates are filtered by session id and active turn, mark the
 * turn as touched, and become text or thought deltas. A permission request registers a oneshot
 * sender in Shared under a new PermissionId and rechecks the turn. It then hands the receiver to a
 * permission_waiter task, which emits the event, waits for the person's reply and answers the
 * agent.
 */
#include "providers/acp/callbacks.h"

#include <utility>

#include <boost/asio/this_coro.hpp>

namespace jov::providers::acp {

namespace asio = boost::asio;
namespace ev = core::provider_event;

namespace {

// Runs in the session's task group and owns the record, the options, the responder and the reply
// receiver.
asio::awaitable<void> permission_waiter(std::shared_ptr<Shared> shared, core::PermissionRecord record,
                                        std::vector<PermissionOption> options, Responder responder,
                                        rt::OneshotReceiver<PermissionReply> reply) {
  const core::PermissionId id = record.id;
  core::ProviderEvent asked = ev::PermissionRequest{std::move(record)};
  const bool asked_sent = co_await shared->emit(std::move(asked));
  // If the event cannot be emitted nobody will reply, so the waiter removes its own entry and
  // answers with no option.
  if (!asked_sent) {
    (void)shared->take_permission(id);
    responder.result(permission_outcome(std::nullopt));
    co_return;
  }
  auto answer = co_await reply.recv();
  std::optional<std::string> chosen;
  // A closed channel (no value) and a cancelled reply both answer with no option; any other reply
  // picks one, with reject chosen only for deny.
  if (answer && *answer != PermissionReply::cancelled) {
    chosen = choose_permission_option(options, *answer == PermissionReply::deny);
  }
  responder.result(permission_outcome(chosen));
}

}  // namespace

// Example: options allow_always "a" then allow_once "b", with reject false, return "b", because
// allow_once is searched across all options before allow_always; kinds are compared exactly.
std::optional<std::string> choose_permission_option(const std::vector<PermissionOption>& options, bool reject) {
  const char* first = reject ? "reject_once" : "allow_once";
  const char* second = reject ? "reject_always" : "allow_always";
  for (const char* kind : {first, second}) {
    for (const auto& o : options) {
      if (o.kind == kind) return o.option_id;
    }
  }
  return std::nullopt;
}

asio::awaitable<void> on_session_update(std::shared_ptr<Shared> shared, json::Value params) {
  auto update = read_session_update(params);
  if (!update) co_return;
  if (shared->session_id() != update->session_id) co_return;
  auto turn = shared->active_turn();
  if (!turn) co_return;
  const core::TurnId& turn_id = turn->first;
  // The turn is touched before the kind is checked, so an update that emits nothing still counts
  // as activity.
  shared->touch_turn(turn_id);
  if (update->kind == "agent_message_chunk") {
    // The thought section is closed even when the reply chunk carries no text.
    shared->close_thought();
    if (update->text) {
      core::ProviderEvent delta = ev::TextDelta{turn_id, std::move(*update->text)};
      co_await shared->emit(std::move(delta));
    }
  } else if (update->kind == "agent_thought_chunk" && update->text) {
    // No delta is emitted when thought_section yields nothing.
    if (auto section = shared->thought_section()) {
      core::ProviderEvent delta = ev::ThoughtDelta{section->first, section->second, std::move(*update->text)};
      co_await shared->emit(std::move(delta));
    }
  }
}

asio::awaitable<void> on_permission_request(std::shared_ptr<Shared> shared, json::Value params, Responder responder) {
  PermissionAsk ask = read_permission_ask(params);
  auto turn = shared->active_turn();
  if (!turn) {
    responder.result(permission_outcome(std::nullopt));
    co_return;
  }
  // The title falls back from ask.title to ask.name to a fixed text.
  std::string title = ask.title ? *ask.title : ask.name ? *ask.name : std::string("ACP permission request");
  core::PermissionRecord record{core::PermissionId(), turn->first, turn->second, std::move(title),
                                core::PermissionStatus::pending};
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::oneshot<PermissionReply>(ex);
  // The entry is registered before the recheck below, so a turn that ends after this point finds
  // it and can cancel it.
  shared->add_permission(record.id, PendingPermission{turn->first, std::move(tx)});
  shared->touch_turn(turn->first);

  auto again = shared->active_turn();
  if (!again || again->first != turn->first) {
    // The turn ended while the entry went in; its cancellation may have
    // missed it.
    (void)shared->take_permission(record.id);
    responder.result(permission_outcome(std::nullopt));
    co_return;
  }
  const core::PermissionId id = record.id;
  // If the group refuses the waiter, the handler removes the entry itself and answers, so the
  // agent is still answered once.
  if (!shared->tasks().spawn(
          permission_waiter(shared, std::move(record), std::move(ask.options), responder, std::move(rx)),
          "acp permission")) {
    (void)shared->take_permission(id);
    responder.result(permission_outcome(std::nullopt));
  }
}

void register_agent_callbacks(RpcConnection& connection, const std::shared_ptr<Shared>& shared) {
  // Each lambda holds its own copy of the shared pointer, keeping Shared alive while the
  // connection keeps the handlers.
  connection.on_notification("session/update",
                             [shared](json::Value params) { return on_session_update(shared, std::move(params)); });
  connection.on_request("session/request_permission", [shared](json::Value params, Responder responder) {
    return on_permission_request(shared, std::move(params), std::move(responder));
  });
}

}  // namespace jov::providers::acp
