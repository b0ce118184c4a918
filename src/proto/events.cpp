#include "proto/events.h"

#include "json/shape.h"

namespace jov::proto {

namespace {

// Both envelopes have the same keys; they are written, never read.
template <class Envelope>
constexpr json::Field<Envelope> kEnvelopeFields[] = {
    json::written<&Envelope::v>("v"),
    json::written<&Envelope::seq>("seq"),
    json::written<&Envelope::server_id>("server_id"),
    json::written<&Envelope::event>("event"),
};
template <class Envelope>
constexpr json::Shape<Envelope> kEnvelope{"struct Envelope", kEnvelopeFields<Envelope>};

}  // namespace

void wire::write_json(json::Writer& w, const EventEnvelope& x) { json::write_record(w, x, kEnvelope<EventEnvelope>); }

void cross_bot::write_json(json::Writer& w, const CrossBotEventEnvelope& x) {
  json::write_record(w, x, kEnvelope<CrossBotEventEnvelope>);
}

}  // namespace jov::proto
