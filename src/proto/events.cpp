/*
 * Writes the event-stream envelopes: each public writer forwards to one template that emits v,
 * seq, server_id and event as one object, whether from a stored envelope or a borrowed event with
 * kWireVersion supplied.
 */
#include "proto/events.h"


namespace jov::proto {

namespace {

// Both envelopes have the same keys; they are written, never read.
template <class Event>
void write_fields(json::Writer& w, std::uint32_t v, std::uint64_t seq, const ids::ServerId& server_id,
                  const Event& event) {
  // v and seq are plain integers with no associated namespace, so their writer is named through
  // json::; server_id and the event are reached by argument-dependent lookup.
  w.begin_object();
  w.key("v");
  json::write_json(w, v);
  w.key("seq");
  json::write_json(w, seq);
  w.key("server_id");
  write_json(w, server_id);
  w.key("event");
  write_json(w, event);
  w.end_object();
}

}  // namespace

void wire::write_json(json::Writer& w, const EventEnvelope& x) { write_fields(w, x.v, x.seq, x.server_id, x.event); }

void wire::write_envelope(json::Writer& w, std::uint64_t seq, const ids::ServerId& server_id,
                          const core::CoreEvent& event) {
  write_fields(w, kWireVersion, seq, server_id, event);
}

void cross_bot::write_json(json::Writer& w, const CrossBotEventEnvelope& x) {
  write_fields(w, x.v, x.seq, x.server_id, x.event);
}

void cross_bot::write_envelope(json::Writer& w, std::uint64_t seq, const ids::ServerId& server_id,
                               const core::CrossBotEvent& event) {
  write_fields(w, kWireVersion, seq, server_id, event);
}

}  // namespace jov::proto
