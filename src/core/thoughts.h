// The reasoning an agent streams while a turn runs, in numbered sections.
//
// `ThoughtLog` holds the reasoning of one running turn within fixed bounds
// (64 sections, 8192 bytes per section, 65 536 bytes per turn: the one place
// that counts bytes rather than characters) and lists the sections changed
// since the caller last saved them. `ThoughtRecord` is one section handed to
// the store; `ThoughtTrail` the stored sections of one turn; `ThoughtDigest`
// the per-turn section count in the workspace snapshot.
//
// JSON (written only), keys in this order, nothing left out:
//   ThoughtSection {"section","body","updated_at_ms"}
//   ThoughtTrail   {"turn_id","sections","truncated"}
//   ThoughtDigest  {"turn_id","sections"}
//
// Plain values, not thread-safe: a log belongs to the task that owns its turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "json/write.h"

namespace jov::core {

inline constexpr std::uint32_t kThoughtMaxSections = 64;  // section numbers 0..63
inline constexpr std::size_t kThoughtSectionMaxBytes = 8192;
inline constexpr std::size_t kThoughtTurnMaxBytes = 65536;

struct ThoughtLog {
  // Position n holds section n; a section never written is empty.
  std::vector<std::string> sections;
  // Section numbers in the order they were first changed, each once.
  std::vector<std::uint32_t> changed;
  // Bytes held by all sections together.
  std::size_t total_bytes = 0;

  // Appends as much of `text` to `section` as the bounds leave room for,
  // cutting only at a UTF-8 character boundary, and lists the section as
  // changed. False when nothing was appended: empty text, a section number
  // of 64 or more, or no room for the first character.
  bool push(std::uint32_t section, std::string_view text);
};

// One section to store under (turn_id, section).
struct ThoughtRecord {
  TurnId turn_id;
  ThreadId thread_id;
  AgentId agent_id;
  std::uint32_t section = 0;
  std::string body;  // the section's whole text so far
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const ThoughtRecord&, const ThoughtRecord&) = default;
};

struct ThoughtSection {
  std::uint32_t section = 0;
  std::string body;
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const ThoughtSection&, const ThoughtSection&) = default;
};

struct ThoughtTrail {
  TurnId turn_id;
  std::vector<ThoughtSection> sections;  // in section order
  // The stored thoughts reach a bound of the log.
  bool truncated = false;

  friend bool operator==(const ThoughtTrail&, const ThoughtTrail&) = default;
};

struct ThoughtDigest {
  TurnId turn_id;
  std::uint32_t sections = 0;  // stored sections of the turn

  friend bool operator==(const ThoughtDigest&, const ThoughtDigest&) = default;
};

void write_json(json::Writer& w, const ThoughtSection& x);
void write_json(json::Writer& w, const ThoughtTrail& x);
void write_json(json::Writer& w, const ThoughtDigest& x);

}  // namespace jov::core
