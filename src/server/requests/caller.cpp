/*
 * Builds the 401 answer from an authentication error and reads the principal a request carries.
 */
#include "server/requests/caller.h"

namespace jov::server::requests {

ApiErrorResponse auth_error(const auth::AuthError& error) {
  return ApiErrorResponse::make(http::Status::unauthorized, error.code(), error.message());
}

const auth::Principal* principal_of(const http::Request& req) { return req.extension<auth::Principal>(); }

}  // namespace jov::server::requests
