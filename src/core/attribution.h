// Who said what to whom, for one message: the provenance trail that the
// store keeps as one JSON document per message.
//
// JSON: all ten keys in declaration order, an unset optional as null, the
// lists always written:
//   {"message_id","thread_id","sender","author","mentions","recipients",
//    "in_reply_to","hop","origin","delivery"}
// Reading (the store's load) requires message_id, thread_id, mentions,
// recipients and hop; the array form needs all ten elements.
//
// Plain values: safe to copy and move between threads. Nothing here fails
// except reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/origin.h"
#include "core/refs.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

// How a message or a hand-off reached its recipient.
enum class DeliveryReceipt : std::uint8_t { queued, injected, failed };

// "queued", "injected", "failed".
std::string_view name(DeliveryReceipt d);

bool read_json(json::Reader& r, json::Value& v, DeliveryReceipt& out);
void write_json(json::Writer& w, DeliveryReceipt d);

struct MessageAttribution {
  MessageId message_id;
  ThreadId thread_id;
  // The person who sent it (a person's message).
  std::optional<UserRef> sender;
  // The agent that wrote it (an agent's message).
  std::optional<AgentRef> author;
  std::vector<AgentRef> mentions;
  // The agents it is delivered to.
  std::vector<AgentRef> recipients;
  std::optional<MessageId> in_reply_to;
  // Step in a team's answer chain; 0 starts one.
  std::uint32_t hop = 0;
  std::optional<Origin> origin;
  std::optional<DeliveryReceipt> delivery;

  // The start of an agent's reply: the ids and the author, everything else
  // empty, hop 0.
  static MessageAttribution bot(MessageId message_id, ThreadId thread_id, std::optional<AgentRef> author);
  // The start of a person's message: the ids, everything else empty, hop 0.
  static MessageAttribution user(MessageId message_id, ThreadId thread_id);

  friend bool operator==(const MessageAttribution&, const MessageAttribution&) = default;
};

bool read_json(json::Reader& r, json::Value& v, MessageAttribution& out);
void write_json(json::Writer& w, const MessageAttribution& x);

}  // namespace jov::core
