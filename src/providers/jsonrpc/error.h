// The one error of the JSON-RPC layer: an error answer from the peer, or why
// no answer came (the connection ended, the line could not be written, the
// request's deadline passed).
//
// A plain value: copy it, compare it, hand it across tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/value.h"
#include "rt/time.h"

namespace jov::providers::jsonrpc {

struct Error {
  static constexpr std::int64_t method_not_found = -32601;
  static constexpr std::int64_t internal_error = -32603;

  enum class Kind {
    response,  // the peer answered with this error
    closed,    // the connection ended (or was closed by us) before an answer came
    write,     // the line could not be written whole: the input broke while part of it may have gone out
    unsent,    // the line never reached the child: refused, or the input closed or broke before any of it went out
    deadline,  // the request's deadline passed with no answer
  };

  std::int64_t code = internal_error;
  std::string message;
  std::optional<json::Value> data{};
  Kind kind = Kind::response;

  bool is_response() const { return kind == Kind::response; }
  // The connection is gone or its input is: no answer will come.
  bool connection_closed() const { return kind == Kind::closed || kind == Kind::write || kind == Kind::unsent; }

  // "{message}", then ": {data}" (a string's text, other values as compact
  // JSON) when the error carries data.
  std::string to_string() const;
};

// A request's result (null when the answer has none), or why there is none.
using Reply = std::expected<json::Value, Error>;

// "30s", "2.5s", "500ms": how durations appear in messages.
std::string compact_duration(rt::Duration d);

// "{description} (os error {number})".
std::string os_error_text(const std::error_code& ec);

}  // namespace jov::providers::jsonrpc
