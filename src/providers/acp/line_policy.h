// ACP's choices for the shared JSON-RPC line layer (providers/jsonrpc/):
// the policy the ACP session, probe and check pass to it.
//
//   auto channel = jsonrpc::open_channel(std::move(child), kAcpPolicy, tasks);
//
// - Output: lines of any length are read whole (agents send whole files in
//   one message: there is no line limit), a "\r" before the "\n" is
//   removed, a last unterminated line still comes; bytes that are not UTF-8
//   become U+FFFD, and so does half of a character escaped alone, except at
//   the edges of a reply or thought chunk's text, where the session joins it
//   with its other half (acp_stream_text, providers/split_chars.h). Memory
//   stays bounded all the same: at most 1,024 frames wait for the session,
//   and while they do the reader stops reading, so an agent that outruns the
//   session blocks on its own output instead of growing the daemon.
// - Input: at most 1,024 of the session's own lines wait for the writer,
//   and at most 16 MiB of the answers it owes the agent, each written
//   within 30 s; an agent that stops reading its input gets its input
//   closed at the first refused or late line, and later sends fail with
//   "ACP agent stdin closed".
// - Standard error: the last 20 non-blank lines, each cut to 512 characters
//   (kAcpStderrTail, providers/stderr_tail.h).
// - Answers: in order (Answers::in_order): the answer to a prompt reaches
//   its request only once the session updates sent before it were handled.
// - Frames: JSON-RPC 2.0 read leniently (jsonrpc::classify): ids of any JSON
//   type are echoed unchanged; a pending request fails with -32603
//   "connection closed" when the connection ends.
#pragma once

#include <chrono>
#include <string>

#include "json/value.h"

#include "providers/jsonrpc/line_channel.h"
#include "providers/jsonrpc/frames.h"
#include "providers/jsonrpc/policy.h"
#include "providers/stderr_tail.h"

namespace jov::providers::acp {

// The text of an "agent_message_chunk" or "agent_thought_chunk" update
// (params.update.content.text): the pieces of the reply and of its
// reasoning.
std::string* acp_stream_text(json::Value& line);

inline constexpr jsonrpc::Policy kAcpPolicy{
    .peer = "ACP agent",
    .classify = &jsonrpc::classify,
    .answers = jsonrpc::Policy::Answers::in_order,
    .max_line = jsonrpc::kNoLineLimit,
    .stream_text = &acp_stream_text,
    .inbound_capacity = 1024,
    .inbound_batch = 256,
    .outbound_capacity = 1024,
    .write_deadline = std::chrono::seconds(30),
    .stderr_tail = kAcpStderrTail,
    .no_stdin = "ACP agent stdin unavailable",
    .no_stdout = "ACP agent stdout unavailable",
    .input_closed = "ACP agent stdin closed",
    .output_ended = "ACP agent closed its stdout",
    .read_failed = &jsonrpc::error_text,
    .closed_code = jsonrpc::Error::internal_error,
    .closed_message = "connection closed",
};

}  // namespace jov::providers::acp
