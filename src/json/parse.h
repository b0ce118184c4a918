// Parsing JSON text into a `Value`.
//
// Strict RFC 8259 input: invalid UTF-8, lone UTF-16 surrogates in escapes,
// comments, trailing commas and any text after the document are refused, as
// is nesting deeper than `kMaxDepth` (so a hostile body of "[[[[..." fails
// cleanly instead of exhausting the stack). Never throws.
#pragma once

#include <cstddef>
#include <expected>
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

}  // namespace jov::json
