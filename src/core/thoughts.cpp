/*
 * Appends streamed reasoning text to a ThoughtLog within per-section and per-turn byte limits, and
 * declares the write-only JSON tables for stored sections, trails and digests. push grows the
 * section vector on demand and takes the smaller of the room left in the turn and in the section.
 * It cuts the text at a character boundary within that room and records the section as changed
 * only once.
 */
#include "core/thoughts.h"

#include <algorithm>

#include "base/text.h"
#include "json/shape.h"

namespace jov::core {

bool ThoughtLog::push(std::uint32_t section, std::string_view text) {
  if (text.empty() || section >= kThoughtMaxSections) return false;
  // Writing section 5 into an empty log also creates empty sections 0 to 4; the bound checked
  // above keeps this to at most 64 entries.
  if (sections.size() <= section) sections.resize(std::size_t{section} + 1);
  std::string& body = sections[section];

  // Each comparison keeps the unsigned subtraction from wrapping. Example: a total of 65000 bytes
  // and a 8000-byte body leave min(536, 192) = 192 bytes.
  const std::size_t turn_room = total_bytes < kThoughtTurnMaxBytes ? kThoughtTurnMaxBytes - total_bytes : 0;
  const std::size_t section_room = body.size() < kThoughtSectionMaxBytes ? kThoughtSectionMaxBytes - body.size() : 0;
  const std::size_t room = std::min(turn_room, section_room);
  if (room == 0) return false;

  const std::string_view part = base::cut_at_char_boundary(text, room);
  // The part can be empty even though room is positive, when the first character is wider than the
  // room, as with a 3-byte character and 2 bytes left.
  if (part.empty()) return false;
  body.append(part);
  total_bytes += part.size();
  // A linear search is enough because changed never holds more than 64 numbers.
  if (std::find(changed.begin(), changed.end(), section) == changed.end()) changed.push_back(section);
  return true;
}

namespace {

constexpr json::Field<ThoughtSection> kSectionFields[] = {
    json::required<&ThoughtSection::section>("section"),
    json::required<&ThoughtSection::body>("body"),
    json::required<&ThoughtSection::updated_at_ms>("updated_at_ms"),
};
constexpr json::Shape<ThoughtSection> kSection{"struct ThoughtSection", kSectionFields};

}  // namespace

void write_json(json::Writer& w, const ThoughtSection& x) { json::write_record(w, x, kSection); }

namespace {

constexpr json::Field<ThoughtDigest> kDigestFields[] = {
    json::required<&ThoughtDigest::turn_id>("turn_id"),
    json::required<&ThoughtDigest::sections>("sections"),
};
constexpr json::Shape<ThoughtDigest> kDigest{"struct ThoughtDigest", kDigestFields};

// A trail is written, never read.
constexpr json::Field<ThoughtTrail> kThoughtTrailFields[] = {
    json::written<&ThoughtTrail::turn_id>("turn_id"),
    json::written<&ThoughtTrail::sections>("sections"),
    json::written<&ThoughtTrail::truncated>("truncated"),
};
constexpr json::Shape<ThoughtTrail> kThoughtTrail{"struct ThoughtTrail", kThoughtTrailFields};

}  // namespace

void write_json(json::Writer& w, const ThoughtTrail& x) { json::write_record(w, x, kThoughtTrail); }
void write_json(json::Writer& w, const ThoughtDigest& x) { json::write_record(w, x, kDigest); }

}  // namespace jov::core
