/*
 * Builds the handlers' error answers: the factories pair a proto::auth::ApiError made from a code
 * and message with an HTTP status, and to_response renders both.
 */
#include "server/api_error.h"

#include <string>

#include "json/write.h"

namespace jov::server {

ApiErrorResponse ApiErrorResponse::make(http::Status status, std::string_view code, std::string_view message) {
  return ApiErrorResponse{proto::auth::ApiError::create(code, message), status};
}

ApiErrorResponse ApiErrorResponse::bad_request(std::string_view code, std::string_view message) {
  return make(http::Status::bad_request, code, message);
}

ApiErrorResponse ApiErrorResponse::internal(std::string_view message) {
  return make(http::Status::internal_server_error, "internal", message);
}

http::Response ApiErrorResponse::to_response() const {
  http::Response res = http::Response::json(status, json::to_text(error));
  // The Retry-After header appears only when retry_after_secs is set, in whole seconds: 30 gives
  // the header value "30".
  if (error.retry_after_secs) res.headers().set(http::Field::retry_after, std::to_string(*error.retry_after_secs));
  return res;
}

}  // namespace jov::server
