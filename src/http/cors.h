// Cross-origin resource sharing: the layer around every route.
//
// A preflight (OPTIONS with an Access-Control-Request-Method header) is
// answered by the layer itself, 200 with an empty body, without running any
// route. Every other response gets the CORS response headers added. An
// admitted origin is echoed in Access-Control-Allow-Origin (with
// Access-Control-Allow-Credentials when credentials are allowed); a refused
// or absent one gets no such header and the browser withholds the answer.
// The layer refuses no request by itself. Lists are joined with ",".
//
// A CorsPolicy is immutable once built and safe to use from many threads if
// its predicate is.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace jov::http {

struct CorsPolicy {
  // Decides the admitted origins. Called only with values that are visible
  // ASCII and tabs; any other Origin value is refused without calling it.
  std::function<bool(std::string_view origin)> allow_origin;
  std::vector<std::string> allow_methods;   // preflight: Access-Control-Allow-Methods
  std::vector<std::string> allow_headers;   // preflight: Access-Control-Allow-Headers
  std::vector<std::string> expose_headers;  // others: Access-Control-Expose-Headers
  bool allow_credentials = false;
  std::optional<std::chrono::seconds> max_age;  // preflight: Access-Control-Max-Age
};

bool is_preflight(const Request& req);

// The layer's answer to a preflight.
Response preflight_response(const CorsPolicy& policy, const Request& req);

// Adds the CORS headers of a non-preflight answer to `res`.
void add_cors_headers(const CorsPolicy& policy, const Request& req, Response& res);

}  // namespace jov::http
