// Parsing JSON text into a `Value`.
//
// Strict RFC 8259 input: invalid UTF-8, lone UTF-16 surrogates in escapes,
// comments, trailing commas and any text after the document are refused, as
// is nesting deeper than `kMaxDepth` (so a hostile body of "[[[[..." fails
// cleanly instead of exhausting the stack). Never throws.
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
