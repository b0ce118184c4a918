// The interface between the coordinator and the agent providers.
//
// `ProviderFactory::spawn` starts a session for an agent; `Provider` is the
// handle of one live session. Commands go to a session through
// `Provider::send`; everything a session reports comes back as
// `ProviderEvent`s on the queue handed to `spawn`. Neither message has a
// serialised form: they exist only inside the process.
//
// Ownership: the coordinator owns each live session as a
// std::unique_ptr<Provider> under its `SessionKey`; dropping it abandons the
// session (its command queue closes and the session ends). The factory is
// shared (std::shared_ptr) by the coordinator's tasks and must be safe to use
// from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/agent.h"
#include "core/attachment.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/turn.h"
#include "rt/channel.h"

namespace jov::core {

namespace provider_command {
struct StartTurn {
  ThreadId thread_id;
  TurnId turn_id;
  std::string text;
  std::vector<ProviderAttachment> attachments;
};
struct Interrupt {
  TurnId turn_id;
};
struct AnswerPermission {
  PermissionId permission_id;
  PermissionDecision decision = PermissionDecision::deny;
};
struct Shutdown {};
}  // namespace provider_command

using ProviderCommand = std::variant<provider_command::StartTurn, provider_command::Interrupt,
                                     provider_command::AnswerPermission, provider_command::Shutdown>;

namespace provider_event {
struct SessionReady {
  std::string agent;  // the id of the agent the session serves
};
struct TextDelta {
  TurnId turn_id;
  std::string text;
};
struct ThoughtDelta {
  TurnId turn_id;
  std::uint32_t section = 0;
  std::string text;
};
struct PermissionRequest {
  PermissionRecord permission;
};
struct TurnFinished {
  TurnId turn_id;
  TurnState state = TurnState::completed;
};
struct QuietNotice {
  TurnId turn_id;
  std::string message;
  std::uint64_t quiet_for_ms = 0;
  std::uint64_t elapsed_ms = 0;
};
struct Failure {
  std::string message;
  std::optional<TurnId> turn_id;
  // Set only on the failures a session sends while it ends: the coordinator
  // then fails the turn named here and forgets the session.
  bool session_ended = false;
};
// A turn the session was handed but never started on its program, given
// back because the session is ending (`reason`: why). Sent after the
// session's end was reported (a Failure with session_ended); the
// coordinator starts the turn on a new session. A session that ends
// accounts for every StartTurn it accepted: a TurnFinished, or this.
struct TurnReturned {
  TurnId turn_id;
  std::string reason;
};
}  // namespace provider_event

using ProviderEvent =
    std::variant<provider_event::SessionReady, provider_event::TextDelta, provider_event::ThoughtDelta,
                 provider_event::PermissionRequest, provider_event::TurnFinished, provider_event::QuietNotice,
                 provider_event::Failure, provider_event::TurnReturned>;

// Names one provider session: at most one per (thread, agent).
struct SessionKey {
  ThreadId thread_id;
  AgentId agent_id;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
  friend auto operator<=>(const SessionKey&, const SessionKey&) = default;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual const AgentId& agent_id() const = 0;
  // Completes once the command is on the session's queue (waiting for room),
  // or with Unavailable "provider {} channel closed" when the session has
  // ended; the command is then dropped (it never reached the session).
  virtual boost::asio::awaitable<std::expected<void, ProviderError>> send(ProviderCommand command) = 0;
};

class ProviderFactory {
 public:
  virtual ~ProviderFactory() = default;
  // Starts a session for `agent` that reports through `events`; completes
  // once the session takes commands, or with the error of a failed start.
  virtual boost::asio::awaitable<std::expected<std::unique_ptr<Provider>, ProviderError>> spawn(
      const AgentRecord& agent, rt::Sender<ProviderEvent> events) = 0;
};

}  // namespace jov::core

template <>
struct std::hash<jov::core::SessionKey> {
  std::size_t operator()(const jov::core::SessionKey& k) const noexcept {
    return std::hash<jov::core::ThreadId>()(k.thread_id) * 31 + std::hash<jov::core::AgentId>()(k.agent_id);
  }
};
