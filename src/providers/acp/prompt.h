// One turn's prompt: its content blocks, the session/prompt request and the
// mapping of the agent's answer to the turn's end.
//
// The session (session.h) sends the prompt as a call and ends the turn with
// prompt_end_for of its answer; a prompt that cannot be written ends the turn
// with input_failed_text and the session with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/attachment.h"
#include "core/turn.h"
#include "json/value.h"
#include "providers/acp/messages.h"
#include "providers/acp/rpc.h"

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
PromptEnd prompt_end_for(const jsonrpc::Reply& reply);

// The failure of a turn whose agent's input broke: "ACP session/prompt
// failed: {write error}".
std::string input_failed_text(std::string_view write_error);

}  // namespace jov::providers::acp
