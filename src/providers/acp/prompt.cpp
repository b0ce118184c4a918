/*
 * Turns a turn's text and attachments into ACP prompt content blocks, using base64 for inline
 * images, and maps a session/prompt answer to the turn's final state and failure text.
 * prompt_blocks reads attachment files itself through read_file. For each attachment it chooses
 * between inline text, an inline image and a resource link by the attachment's declared type and
 * size.
 */
#include "providers/acp/prompt.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "json/write.h"

namespace jov::providers::acp {

namespace {

// Reads the whole file in binary mode. It returns nullopt when the file cannot be opened or the
// stream goes bad, so callers fall back to another block.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// These types are sent inline as text: any text/ type, plus XML and JSON.
bool inline_text_mime(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/xml" || mime == "application/json";
}

}  // namespace

// Packs each 3 bytes into 24 bits and emits four 6-bit indexes. A tail of 1 byte gives two
// characters and "==", and a tail of 2 gives three and "=". For example, 5 bytes give 4 + 3
// characters + "=" = 8, matching the reserved (5+2)/3*4.
std::string base64_encode(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

json::Array prompt_blocks(const std::string& text, const std::vector<core::ProviderAttachment>& attachments) {
  json::Array blocks;
  // The turn's text always comes first, even when empty.
  blocks.push_back(text_block(text));
  for (const auto& a : attachments) {
    std::string label = fmt::format("Attachment: {} ({}, {} bytes)", a.filename, a.mime, a.size_bytes);
    if (!a.path) {
      blocks.push_back(text_block(std::move(label)));
      continue;
    }
    const std::string& path = *a.path;
    // The limits use the declared size_bytes, not the size read from disk, and the text is then
    // cut to its first 65536 characters. A file that fails to read or is not UTF-8 falls through
    // to the label with its path.
    if (inline_text_mime(a.mime) && a.size_bytes <= inline_text_max_bytes) {
      if (auto content = read_file(path); content && base::is_valid_utf8(*content)) {
        blocks.push_back(text_block(fmt::format("{}\n{}", label, base::take_chars(*content, inline_text_max_chars))));
        continue;
      }
    }
    blocks.push_back(text_block(fmt::format("{} at {}", label, path)));
    const std::string uri = fmt::format("file://{}", path);
    if (a.mime.starts_with("image/") && a.size_bytes <= inline_image_max_bytes) {
      if (auto content = read_file(path)) {
        blocks.push_back(image_block(base64_encode(*content), a.mime, uri));
        continue;
      }
    }
    // Sizes above the largest int64 are clamped to it for the JSON field.
    const auto size = a.size_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(a.size_bytes);
    blocks.push_back(resource_link_block(a.filename, uri, a.mime, size));
  }
  return blocks;
}

std::string input_failed_text(std::string_view write_error) {
  return fmt::format("ACP session/prompt failed: {}", write_error);
}

// A transport or RPC error fails the turn with its text. end_turn completes the turn and cancelled
// cancels it. max_tokens, max_turn_requests and refusal fail it with a named reason, e.g.
// "unexpected stopReason MaxTokens". Any other string is quoted raw, a non-string value is written
// as JSON text, and a missing reason or non-object answer gives null.
PromptEnd prompt_end_for(const jsonrpc::Reply& reply) {
  if (!reply) return {core::TurnState::failed, fmt::format("ACP session/prompt failed: {}", reply.error().to_string())};
  const json::Value* reason = reply->is_object() ? read_stop_reason(*reply) : nullptr;
  if (reason != nullptr && reason->is_string()) {
    const std::string& r = reason->as_string();
    if (r == "end_turn") return {core::TurnState::completed, std::nullopt};
    if (r == "cancelled") return {core::TurnState::cancelled, std::nullopt};
    const char* name = r == "max_tokens"          ? "MaxTokens"
                       : r == "max_turn_requests" ? "MaxTurnRequests"
                       : r == "refusal"           ? "Refusal"
                                                  : nullptr;
    if (name != nullptr) {
      return {core::TurnState::failed, fmt::format("ACP prompt ended with unexpected stopReason {}", name)};
    }
  }
  // An unknown or missing stop reason: the raw value, for diagnosis.
  const std::string raw = reason == nullptr     ? std::string("null")
                          : reason->is_string() ? reason->as_string()
                                                : json::to_text(*reason);
  return {core::TurnState::failed, fmt::format("ACP prompt ended with unexpected stopReason {}", raw)};
}

}  // namespace jov::providers::acp
