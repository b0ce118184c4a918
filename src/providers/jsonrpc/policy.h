// What a protocol chooses about the JSON-RPC line layer under it: one value
// per protocol (codex::kCodexPolicy in codex/client.h, acp::kAcpPolicy in
// acp/rpc.h), passed to the one implementation (line_channel.h, peer.h).
//
// Every choice that differs between the protocols is a field here; anything
// not here is the same for both. A constant: safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "json/value.h"
#include "providers/jsonrpc/frames.h"
#include "providers/stderr_tail.h"
#include "rt/time.h"

namespace jov::providers::jsonrpc {

inline constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();

// A read error's own text.
inline std::string error_text(const std::error_code& ec) { return ec.message(); }

// Where a parsed line holds one piece of a streamed text whose characters
// the owner joins across pieces (providers/split_chars.h): that string, or
// null when the line holds none.
using StreamText = std::string* (*)(json::Value& line);

struct Policy {
  // When an answer reaches its request.
  enum class Answers {
    // As soon as it is read, once the frames before it are handed to the
    // owner: for an owner that waits for answers inside the loop that takes
    // the frames (Codex: a request completes while notifications wait).
    on_read,
    // When serve() (or the owner) reaches it in the queue, after the frames
    // before it were handled (ACP: a prompt's answer ends the turn, so the
    // updates sent before it must have been handled first).
    in_order,
  };

  // Names the child in texts ("writing to {peer}: ...") and tasks.
  std::string_view peer;
  // How one parsed line becomes a frame (frames.h: `classify` is JSON-RPC
  // 2.0 read leniently; a protocol may be stricter).
  Classify classify = &jsonrpc::classify;

  // The longest line read, counted with its newline; a longer one is
  // skipped without being buffered whole and reported as a Malformed item
  // "<frame exceeded size limit>". kNoLineLimit: every line is read whole.
  Answers answers = Answers::on_read;

  std::size_t max_line = kNoLineLimit;
  // Lines are read as agents write them (json::parse_agent_line): bytes that
  // are not UTF-8 become U+FFFD, and so does half of a character escaped
  // alone, except at the front or back of the string this points at, where
  // it is kept for the owner to join with the other half.
  StreamText stream_text = nullptr;

  // Frames read and not yet taken by the owner: when the queue is full the
  // reader waits and stops reading the child's output (which then blocks on
  // its own writes), so what is held in memory is at most this many frames
  // (and the reader's one line in hand).
  std::size_t inbound_capacity = 1024;
  // The most frames the reader hands over at once.
  std::size_t inbound_batch = 256;

  // The owner's own lines waiting for the writer. One more is refused and
  // closes the child's input (nothing may follow a line that was dropped).
  // The answers the owner owes the child, and a line whose caller waits
  // until it is written, are not counted (line_channel.h).
  std::size_t outbound_capacity = 1024;
  // The answers the owner owes the child waiting for the writer, in bytes
  // (each line counted with its queue entry, sizeof(LineWriter::Outgoing)).
  // A child that reads its input takes them as they come; a legitimate burst
  // (thousands of permissions cancelled at once) is a few MiB. One more is
  // refused and closes the child's input: the child asked that much without
  // reading what it was answered.
  std::size_t owed_capacity = 16 * 1024 * 1024;
  // How long one line's write may take; past it the write is a failure and
  // closes the child's input (part of the line may have gone out).
  rt::Duration write_deadline = std::chrono::seconds(30);

  StderrTailPolicy stderr_tail;

  // How long the child's output and standard error are still read once the
  // child has exited (for what it wrote before it went) before they end,
  // whatever still holds them open.
  rt::Duration exit_settle = std::chrono::milliseconds(500);

  // Texts: the start failures, a write after the input closed, the end of
  // the output, a read failure, and the error every waiting request gets
  // when the connection ends (Error::Kind::closed).
  std::string_view no_stdin;
  std::string_view no_stdout;
  std::string_view input_closed;
  std::string_view output_ended;
  std::string (*read_failed)(const std::error_code& ec) = &error_text;
  std::int64_t closed_code = Error::internal_error;
  std::string_view closed_message;
};

}  // namespace jov::providers::jsonrpc
