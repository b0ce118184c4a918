#include "server/api_error.h"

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

http::Response ApiErrorResponse::to_response() const { return http::Response::json(status, json::to_text(error)); }

}  // namespace jov::server
