// One turn's prompt: its content blocks, the session/prompt request and the
// mapping of the agent's answer to the turn's end.
//
// prompt_task runs in the session's group, one per turn. It waits for the
// answer up to the turn idle limit plus 60 s, then ends the turn through
// Shared::finish_turn, which acts only if nobody (watchdog, cancel
// deadline, shutdown, clean-up) ended it first. A prompt that cannot be
// written ends the turn at once with the write error, as the session's
// last word: the agent's input is closed, so the session ends too. When it gives up on the
// answer it also sends session/cancel, so that late updates of the agent are
// not credited to the next turn.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/attachment.h"
#include "core/ids.h"
#include "core/turn.h"
#include "json/value.h"
#include "providers/acp/messages.h"
#include "providers/acp/rpc.h"
#include "providers/acp/shared.h"
#include "providers/acp/timing.h"

namespace jov::providers::acp {

inline constexpr std::uint64_t inline_text_max_bytes = 262144;
inline constexpr std::size_t inline_text_max_chars = 65536;
inline constexpr std::uint64_t inline_image_max_bytes = 8388608;

// The turn's text as a text block, then per attachment its label alone (no
// stored path), the label and the file's text (small text files that read
// as UTF-8), or the label with its path and an image or resource_link
// block. Reads the files synchronously on the calling thread.
json::Array prompt_blocks(const std::string& text, const std::vector<core::ProviderAttachment>& attachments);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// The turn's end for a session/prompt answer: state and optional failure.
struct PromptEnd {
  core::TurnState state;
  std::optional<std::string> message;
};
PromptEnd prompt_end_for(const RpcConnection::Reply& reply);

// The failure of a turn whose agent's input broke: "ACP session/prompt
// failed: {write error}".
std::string input_failed_text(std::string_view write_error);

boost::asio::awaitable<void> prompt_task(std::shared_ptr<RpcConnection> connection, std::shared_ptr<Shared> shared,
                                         std::string session_id, std::string text,
                                         std::vector<core::ProviderAttachment> attachments, AcpTiming timing,
                                         core::TurnId turn);

}  // namespace jov::providers::acp
