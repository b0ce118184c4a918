// Routines shared by the handlers: reading a JSON body into an answer-ready
// form, and reading the store's snapshot. Thread-safe; the store serialises
// its own calls.
#pragma once

#include <expected>

#include "core/snapshot.h"
#include "http/extract.h"
#include "server/api_error.h"
#include "server/app/app_state.h"

namespace jov::server::requests {

// The body as T, or 400 "bad_request" with the body reader's rejection text
// (content type, size limit, JSON syntax, a missing field or a wrong type).
template <class T>
std::expected<T, ApiErrorResponse> parse_json(const http::Request& req) {
  auto body = http::json_body<T>(req);
  if (!body) return std::unexpected(ApiErrorResponse::bad_request("bad_request", body.error().message));
  return std::move(*body);
}

// The store's snapshot, or 500 "internal" with the store error's text.
std::expected<core::WorkspaceSnapshot, ApiErrorResponse> snapshot_of(const app::AppState& state);

}  // namespace jov::server::requests
