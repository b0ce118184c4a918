// The envelopes of the event stream: each published event goes out as the
// data of one server-sent event, "core" for a `CoreEvent` and "cross_bot" for
// a `CrossBotEvent`, wrapped with its hub sequence number.
//
// Written only, compact: {"v","seq","server_id","event"}, the event written
// whole (tagged on "type"). "v" starts as `kWireVersion`.
//
// Plain values: safe to copy and move between threads. Writing fails only
// when an event carries an agent whose working directory is not valid UTF-8
// (write envelopes with `json::try_to_text`).
#pragma once

#include <cstdint>

#include "core/command.h"
#include "core/cross_bot_command.h"
#include "json/write.h"
#include "proto/ids.h"
#include "proto/version.h"

namespace jov::proto::wire {

struct EventEnvelope {
  std::uint32_t v = kWireVersion;
  std::uint64_t seq = 0;  // the hub's sequence number, also the stream's event id
  ids::ServerId server_id;
  core::CoreEvent event;
};

void write_json(json::Writer& w, const EventEnvelope& x);

// The envelope of a borrowed event, the same JSON as `EventEnvelope` with
// `v` = `kWireVersion`: the event is written where it is, never copied (an
// agent's reply may be many megabytes).
void write_envelope(json::Writer& w, std::uint64_t seq, const ids::ServerId& server_id, const core::CoreEvent& event);

}  // namespace jov::proto::wire

namespace jov::proto::cross_bot {

struct CrossBotEventEnvelope {
  std::uint32_t v = kWireVersion;
  std::uint64_t seq = 0;
  ids::ServerId server_id;
  core::CrossBotEvent event;
};

void write_json(json::Writer& w, const CrossBotEventEnvelope& x);

// The same for a borrowed cross-bot event.
void write_envelope(json::Writer& w, std::uint64_t seq, const ids::ServerId& server_id,
                    const core::CrossBotEvent& event);

}  // namespace jov::proto::cross_bot
