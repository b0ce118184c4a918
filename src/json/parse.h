// Parsing JSON text into a `Value`.
//
// Strict RFC 8259 input: invalid UTF-8, lone UTF-16 surrogates in escapes,
// comments, trailing commas and any text after the document are refused, as
// is nesting deeper than `kMaxDepth` (so a hostile body of "[[[[..." fails
// cleanly instead of exhausting the stack). Never throws. Bytes that are not
// UTF-8 inside a string or key are reported as "invalid UTF-8" at the first
// byte of the bad sequence; other failures as the parser meets them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace jov::json {

inline constexpr std::size_t kMaxDepth = 128;

// A syntax error: a short text and where it was met (1-based line and column).
struct SyntaxError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}".
  std::string to_string() const;
};

std::expected<Value, SyntaxError> parse(std::string_view text);

// A line from an agent, read by `parse_agent_line`.
struct AgentLine {
  Value value;
  // Some string or key keeps half of a character (see below).
  bool halves = false;
};

// `parse` for what agents write, which is read rather than refused where it
// can be: bytes that are not UTF-8 become U+FFFD (as base::lossy_utf8), and
// a \u escape of a lone UTF-16 surrogate (half of a character whose other
// half is not the escape beside it) is kept in its string as the half's
// three bytes (base/text.h), for the reader to join with the other half
// from the next piece of a streamed text or to replace (settle_halves).
// Everything else is refused as by `parse`, with the place counted in the
// text as read. A text that `parse` accepts gives the same value at the
// same cost. For agents only: what the daemon's clients send is read with
// `parse`.
std::expected<AgentLine, SyntaxError> parse_agent_line(std::string_view text);

// Replaces the halves that `parse_agent_line` kept in `value`'s strings and
// keys by U+FFFD, except in `keep` (a string inside `value`, or null), which
// keeps a low half at its front and a high half at its back.
void settle_halves(Value& value, const std::string* keep);

// Where `parse_detached` finds the string to keep out of the document: the
// top-level object's member `key`, or the top-level array's element `index`.
struct DetachSlot {
  std::string_view key;
  std::size_t index = 0;
};

// A string value kept out of the document.
struct DetachedString {
  // The value's characters: the parsed text's own bytes when the value had
  // no escapes (valid while that text lives), else its unescaped copy.
  std::string_view text() const { return in_source ? source : std::string_view(unescaped); }

  bool in_source = false;
  std::string_view source;
  std::string unescaped;
};

struct Detached {
  Value document;
  std::optional<DetachedString> value;  // unset when the slot held no string
};

// `parse`, but the string value at `slot` is left in the document as an
// empty string and handed back beside it, without a copy of its characters
// when it had no escapes: for a body with one large member (an upload's
// base64 text) that should not be held twice. When the key is repeated, the
// last value is the one handed back (the readers refuse a repeated key
// anyway). A value there that is no string stays in the document.
std::expected<Detached, SyntaxError> parse_detached(std::string_view text, const DetachSlot& slot);

// A place in a text: 1-based line and column.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
};

// Where the value of the top-level member `key` ends in `text` (the place of
// its last character), or with an empty key where the document's value ends;
// empty when the text does not parse that far or has no such member. For
// naming the place of an error found after parsing (a missing field, a value
// of the wrong type). Meant for small texts: it feeds the parser byte by byte.
std::optional<Position> value_end(std::string_view text, std::string_view key);

}  // namespace jov::json
