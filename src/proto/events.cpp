#include "proto/events.h"

#include "proto/emit.h"

namespace jov::proto {

namespace {

template <class Envelope>
void write_envelope(json::Writer& w, const Envelope& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "seq", x.seq);
  emit::field(w, "server_id", x.server_id);
  emit::field(w, "event", x.event);
  w.end_object();
}

}  // namespace

void wire::write_json(json::Writer& w, const EventEnvelope& x) { write_envelope(w, x); }

void cross_bot::write_json(json::Writer& w, const CrossBotEventEnvelope& x) { write_envelope(w, x); }

}  // namespace jov::proto
