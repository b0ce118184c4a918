// The error answer of every handler: an HTTP status and the JSON body
// {"v":5,"error":code,"message":text} ("retry_after_secs" only when set).
// Plain values; thread-safe.
#pragma once

#include <string_view>

#include "http/message.h"
#include "proto/auth.h"

namespace jov::server {

struct ApiErrorResponse {
  proto::auth::ApiError error;
  http::Status status = http::Status::internal_server_error;

  static ApiErrorResponse make(http::Status status, std::string_view code, std::string_view message);
  // Status 400.
  static ApiErrorResponse bad_request(std::string_view code, std::string_view message);
  // Status 500, code "internal".
  static ApiErrorResponse internal(std::string_view message);

  // The status, content-type application/json and the compact body; with
  // "retry_after_secs", a Retry-After header that says the same.
  http::Response to_response() const;
};

}  // namespace jov::server
