// Where delegated or team work came from (`Origin`), which agent is to do it
// (`Assignee`) and in which thread it runs (`DestinationRef`).
//
// JSON, keys in declaration order, nothing left out, an unset optional as
// null, a kind as its name:
//   Origin         {"kind","source","reference","quote","server"}
//   DestinationRef {"server","kind","thread_id"}
//   Assignee       {"agent","destination"}
// The array forms need every element (null where a value is unset). A set
// server, the empty text included, names another server (core/remote.h).
//
// Plain values: they own their texts, copy deeply and are safe to move
// between threads. Nothing here fails except reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/refs.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

// Who or what started a request. Only `person` counts as a person's words.
enum class OriginKind : std::uint8_t { person, routine, outside };

// "person", "routine", "outside".
std::string_view name(OriginKind k);

bool read_json(json::Reader& r, json::Value& v, OriginKind& out);
void write_json(json::Writer& w, OriginKind k);

// A default-constructed origin is the one given to a delegation whose request
// names none: kind outside, source "unknown", nothing else.
struct Origin {
  OriginKind kind = OriginKind::outside;
  // The channel of the request: "chat" for a person's message in a thread.
  std::string source = "unknown";
  // The item the request came from: for a person's message, the thread's id.
  std::optional<std::string> reference;
  // The person's own words.
  std::optional<std::string> quote;
  std::optional<ServerId> server;

  // The origin of a message a person posts to `thread`: kind person, source
  // "chat", reference the thread id, quote the body without leading and
  // trailing white space.
  static Origin person_message(const ThreadId& thread, std::string_view body);

  friend bool operator==(const Origin&, const Origin&) = default;
};

bool read_json(json::Reader& r, json::Value& v, Origin& out);
void write_json(json::Writer& w, const Origin& x);

enum class DestinationKind : std::uint8_t { direct, team, work_thread };

// "direct", "team", "work_thread".
std::string_view name(DestinationKind k);

bool read_json(json::Reader& r, json::Value& v, DestinationKind& out);
void write_json(json::Writer& w, DestinationKind k);

struct DestinationRef {
  std::optional<ServerId> server;
  DestinationKind kind = DestinationKind::direct;
  // May be empty text.
  ThreadId thread_id;

  friend bool operator==(const DestinationRef&, const DestinationRef&) = default;
};

bool read_json(json::Reader& r, json::Value& v, DestinationRef& out);
void write_json(json::Writer& w, const DestinationRef& x);

struct Assignee {
  AgentRef agent;
  DestinationRef destination;

  friend bool operator==(const Assignee&, const Assignee&) = default;
};

bool read_json(json::Reader& r, json::Value& v, Assignee& out);
void write_json(json::Writer& w, const Assignee& x);

}  // namespace jov::core
