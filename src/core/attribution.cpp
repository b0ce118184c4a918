/*
 * Gives delivery receipts and message attributions their JSON forms through a name table and a
 * field table handed to the json library. It also builds the blank attribution that starts an
 * agent's reply or a person's message.
 */
#include "core/attribution.h"

#include "json/shape.h"

namespace jov::core {

namespace {

// Indexed by the enum's value in `name`, `read_enum` and `write_enum`, so the order must follow
// DeliveryReceipt's declaration.
constexpr std::string_view kDeliveryNames[] = {"queued", "injected", "failed"};

// Only the ids, both lists and hop are required when reading; each optional field reads as unset
// when absent.
constexpr json::Field<MessageAttribution> kAttributionFields[] = {
    json::required<&MessageAttribution::message_id>("message_id"),
    json::required<&MessageAttribution::thread_id>("thread_id"),
    json::optional<&MessageAttribution::sender>("sender"),
    json::optional<&MessageAttribution::author>("author"),
    json::required<&MessageAttribution::mentions>("mentions"),
    json::required<&MessageAttribution::recipients>("recipients"),
    json::optional<&MessageAttribution::in_reply_to>("in_reply_to"),
    json::required<&MessageAttribution::hop>("hop"),
    json::optional<&MessageAttribution::origin>("origin"),
    json::optional<&MessageAttribution::delivery>("delivery"),
};
constexpr json::Shape<MessageAttribution> kAttribution{"struct MessageAttribution", kAttributionFields};

}  // namespace

std::string_view name(DeliveryReceipt d) { return kDeliveryNames[static_cast<std::size_t>(d)]; }
bool read_json(json::Reader& r, json::Value& v, DeliveryReceipt& out) {
  return json::read_enum(r, v, out, kDeliveryNames);
}
void write_json(json::Writer& w, DeliveryReceipt d) { json::write_enum(w, d, kDeliveryNames); }

MessageAttribution MessageAttribution::bot(MessageId message_id, ThreadId thread_id, std::optional<AgentRef> author) {
  // Aggregate initialisation is positional and must follow the declaration order. Sender,
  // in_reply_to, origin and delivery are unset, both lists are empty, and hop is 0.
  return MessageAttribution{
      std::move(message_id), std::move(thread_id), std::nullopt, std::move(author), {}, {}, std::nullopt, 0,
      std::nullopt,          std::nullopt};
}

MessageAttribution MessageAttribution::user(MessageId message_id, ThreadId thread_id) {
  // A person's message starts as an agent's reply with no author, so sender stays unset too.
  return bot(std::move(message_id), std::move(thread_id), std::nullopt);
}

bool read_json(json::Reader& r, json::Value& v, MessageAttribution& out) {
  return json::read_record(r, v, out, kAttribution);
}
void write_json(json::Writer& w, const MessageAttribution& x) { json::write_record(w, x, kAttribution); }

}  // namespace jov::core
