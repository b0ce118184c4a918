/*
 * admitted_origin reads the Origin header and asks the policy; add_origin_headers always sets Vary
 * and, for an admitted origin, echoes it with the credentials flag. The two public entry points
 * share that path and then diverge. A preflight adds its method, header and max-age lines only
 * when the origin is admitted. Any other answer adds its exposed headers under the same condition.
 * No state is kept between calls.
 */
#include "http/cors.h"

#include "http/extract.h"

namespace jov::http {
namespace {

// Set on every answer, refused or not, so a cache keeps a separate answer for each origin and each
// preflight request.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// Joins the items with commas and no spaces: {"GET", "POST"} gives "GET,POST". An empty list gives
// "", but every caller skips empty lists.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.push_back(',');
    out.append(item);
  }
  return out;
}

// The request's origin when the policy admits it.
std::optional<std::string_view> admitted_origin(const CorsPolicy& policy, const Request& req) {
  auto origin = req.header(Field::origin);
  // The checks short-circuit, so the predicate runs only on a visible-ASCII value. A policy with
  // an empty allow_origin function refuses every origin rather than calling it.
  if (!origin || !is_visible_ascii(*origin) || !policy.allow_origin || !policy.allow_origin(*origin)) {
    return std::nullopt;
  }
  return origin;
}

void add_origin_headers(const CorsPolicy& policy, std::optional<std::string_view> origin, Response& res) {
  res.headers().set(Field::vary, kVary);
  if (!origin) return;
  res.headers().set(Field::access_control_allow_origin, *origin);
  if (policy.allow_credentials) res.headers().set(Field::access_control_allow_credentials, "true");
}

}  // namespace

bool is_preflight(const Request& req) {
  return req.method() == Verb::options && req.header(Field::access_control_request_method).has_value();
}

Response preflight_response(const CorsPolicy& policy, const Request& req) {
  Response res(Status::ok);
  auto origin = admitted_origin(policy, req);
  add_origin_headers(policy, origin, res);
  // A refused preflight still gets 200, carrying only Vary.
  if (!origin) return res;
  if (!policy.allow_methods.empty()) res.headers().set(Field::access_control_allow_methods, join(policy.allow_methods));
  if (!policy.allow_headers.empty()) res.headers().set(Field::access_control_allow_headers, join(policy.allow_headers));
  // A max_age of 600 seconds is written as "600".
  if (policy.max_age) res.headers().set(Field::access_control_max_age, std::to_string(policy.max_age->count()));
  return res;
}

void add_cors_headers(const CorsPolicy& policy, const Request& req, Response& res) {
  auto origin = admitted_origin(policy, req);
  add_origin_headers(policy, origin, res);
  if (origin && !policy.expose_headers.empty()) {
    res.headers().set(Field::access_control_expose_headers, join(policy.expose_headers));
  }
}

}  // namespace jov::http
