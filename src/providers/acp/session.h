// The body of one ACP provider session: one task, the session's owner.
//
// Phases: handshake (initialize, session/new, wanted configuration), whose
// outcome goes back to the factory on a one-shot channel; then the
// coordinator's commands and the agent's messages until Shutdown, a closed
// command queue, the end of the agent's output, or its input breaking; then
// the clean-up, which settles every turn still open, releases the agent and
// reports how the connection ended.
//
// One model with the Codex session (codex/session.h): the task owns all of
// the session's state (the running turn, its reasoning sections, the
// permissions waiting for a person, the turns held back) and waits in one
// rt::Select over every source: the commands, the agent's messages (the
// protocol layer's queue, read by this task itself), the failed writes of
// its lines, and one timer for the turn's watchdog (idle limit and quiet
// notices), its cancel deadline and its prompt's deadline. Requests are
// calls (jsonrpc/peer.h): session/prompt is sent without waiting and its
// answer comes among the agent's messages, in its place, so the updates the
// agent sent before it are handled before the turn ends, and the queue is
// read however much comes first. Permission requests are put to the person
// and answered when the AnswerPermission comes or the turn ends. A StartTurn
// while the running turn is being cancelled is held back (`DeferredTurns`)
// and starts on the loop's next pass after that turn ends; an Interrupt
// naming a held-back turn takes it out and reports it cancelled without the
// agent ever seeing it. During the handshake the task waits the same way
// for each answer, and for the factory giving up. A character the agent
// splits between two chunks of its reply or reasoning (half at the end of
// one, half at the start of the next) is joined before either is sent
// (SplitChars); a half left alone is sent as U+FFFD when its reasoning
// section or the turn ends. A line that cannot be read is logged with the
// agent and, while a turn runs, reported to the thread ("ACP agent sent a
// line that could not be read ({why}): {line}", naming no turn: the turn
// goes on), and so is a session/update that lacks what the session reads
// ("ACP agent sent a notification that could not be used (session/update:
// {what it lacks})"); past the first few of the session, they are counted
// and told as one summary at most every 5 s (the loop's timer), at the
// turn's end and at the session's (UnusableLines).
//
// Tasks: the connection task (owned by the factory's group) is the only one
// with state; the line channel's tasks (writer, stderr drain) and the
// protocol layer's reader live in the session's own group, stopped by the
// connection task when it ends and aborted if it is torn down. The agent
// process belongs to the connection task's frame: it is killed and reaped
// however the task ends, so no agent outlives its session.
//
// Messages the session sends after the handshake (Failure texts):
// "ACP provider already has an active turn", "ACP session/cancel failed: {}",
// "ACP permission {} is not pending in this session", "ACP connection closed
// before the turn finished", "ACP connection closed before the turn started",
// "ACP connection failed: {}[; stderr: {}]", "ACP session/prompt failed: {}"
// (with the write error, when the agent's input broke: the session then
// ends, since nothing more can be sent to the agent), and, when the agent
// went away while no turn ran, "ACP agent exited; the session was closed".
// The ones sent because the session ends carry `session_ended`, so that the
// coordinator starts a fresh session for the next message. A session that
// ended on its own (the agent went, or its input broke) takes no new turn:
// once its end is reported it closes its command queue and gives back
// (TurnReturned) every turn it held or that was queued behind its end, for
// a new agent to run, and first the running turn when nothing of its
// session/prompt reached the agent (the line was refused, failed before
// any of it went out, or was still queued when the input closed: an agent
// that had closed its input or ended as the turn began); one that was told
// to stop fails them ("ACP connection closed before the turn started").
// Events are sent
// waiting for room, except the quiet notice, dropped when the queue is full.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/ids.h"
#include "core/provider.h"
#include "providers/acp/messages.h"
#include "providers/acp/rpc.h"
#include "providers/acp/timing.h"
#include "providers/acp/line_policy.h"
#include "providers/jsonrpc/line_channel.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/oneshot.h"
#include "rt/task_group.h"

namespace jov::providers::acp {

// The protocol's time limits; tests shorten them.
struct AcpLimits {
  rt::Duration request = std::chrono::seconds(10);      // the deadline of initialize, session/new, each set_config_option
  rt::Duration handshake = std::chrono::seconds(12);    // the whole handshake, as the factory waits
  rt::Duration cleanup_wait = std::chrono::seconds(5);  // for the writer, then for the agent to exit
};

using HandshakeReply = std::expected<void, core::ProviderError>;

struct SessionParts {
  jsonrpc::LineChannel transport;        // the agent and its streams, under kAcpPolicy
  std::shared_ptr<rt::TaskGroup> tasks;  // the session's group: the channel's tasks and the reader
  core::AgentId agent_id;
  rt::Sender<core::ProviderEvent> events;
  rt::Receiver<core::ProviderCommand> commands;
  rt::OneshotSender<HandshakeReply> handshake;
  // A value, or its closing, when the factory stops waiting for the handshake.
  rt::Receiver<bool> abandon;
  rt::Event finished;  // set when the connection task has ended, however it ended
  std::filesystem::path cwd;
  AcpTiming timing;
  AcpSessionSettings settings;
  AcpLimits limits;
};

boost::asio::awaitable<void> connection_task(SessionParts parts);

// The (option id, value) pairs to set for the wanted settings, in the order
// of the agent's options: select options of category "model" and
// "thought_level" whose current value differs (ASCII case ignored) from a
// wanted, non-blank value and that offer a choice whose value or name
// matches it.
std::vector<std::pair<std::string, std::string>> config_changes(const std::vector<SessionConfigOption>& options,
                                                                const AcpSessionSettings& settings);

}  // namespace jov::providers::acp
