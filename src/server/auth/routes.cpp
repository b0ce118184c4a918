/*
 * Handlers for pairing, identity, stream tickets, logout, session listing and local code rotation,
 * with the head check guarding rotation. Pairing turns a code into a session: it answers with a
 * bearer token in the body and a cookie header, then rotates the code. The other caller-facing
 * handlers read the Principal that require_auth attached, and answer 401 when there is none, as
 * happens when authentication is off. Times kept in seconds are sent in milliseconds, saturating
 * rather than wrapping.
 */
#include "server/auth/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/log.h"
#include "http/extract.h"
#include "json/write.h"
#include "proto/auth.h"
#include "proto/version.h"
#include "server/requests/caller.h"
#include "server/auth/state/network_policy.h"
#include "server/requests/support.h"

namespace jov::server::auth {
namespace {

// This is the cap for values narrowed to 32 bits in answers: retry_after_secs and the ticket
// lifetime.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The multiplication saturates. For example, 1700000000 becomes 1700000000000, but anything above
// max/1000 (about 1.8e16) becomes the maximum.
std::uint64_t secs_to_ms(std::uint64_t secs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

ApiErrorResponse unauthenticated() {
  return requests::auth_error(auth::AuthError{auth::AuthError::Kind::unauthenticated, {}});
}

http::Response json_ok(std::string body) { return http::Response::json(http::Status::ok, std::move(body)); }

// Kind::empty, and any value outside the listed enumerators, falls through to "code_empty".
std::string_view malformed_code(const auth::NormalizeError& e) {
  switch (e.kind) {
    case auth::NormalizeError::Kind::invalid_char:
      return "code_invalid_char";
    case auth::NormalizeError::Kind::ambiguous_char:
      return "code_ambiguous_char";
    case auth::NormalizeError::Kind::wrong_length:
      return "code_wrong_length";
    case auth::NormalizeError::Kind::empty:
      break;
  }
  return "code_empty";
}

}  // namespace

// The alternatives are tested in turn. The final std::get assumes Invalid is the only one left,
// and it throws std::bad_variant_access if any other alternative is held.
std::optional<ApiErrorResponse> pair_outcome_error(const auth::PairOutcome& outcome) {
  using http::Status;
  if (std::holds_alternative<auth::Paired>(outcome)) return std::nullopt;
  if (const auto* m = std::get_if<auth::Malformed>(&outcome)) {
    return ApiErrorResponse::bad_request(malformed_code(m->error), m->error.message());
  }
  if (const auto* locked = std::get_if<auth::LockedOut>(&outcome)) {
    ApiErrorResponse r = ApiErrorResponse::make(Status::too_many_requests, "locked_out",
                                                "too many failed pairing attempts; pairing is temporarily locked");
    // Clamping keeps the hint between 1 and 4294967295, so a remaining time of 0 still tells the
    // client to wait one second.
    r.error.retry_after_secs =
        static_cast<std::uint32_t>(std::clamp<std::uint64_t>(locked->retry_after_secs, 1, kU32Max));
    return r;
  }
  if (std::holds_alternative<auth::Expired>(outcome)) {
    return ApiErrorResponse::make(Status::unauthorized, "code_expired",
                                  "pairing code has expired; run `vize pair` to mint a new one");
  }
  if (std::holds_alternative<auth::AlreadyUsed>(outcome)) {
    return ApiErrorResponse::make(Status::unauthorized, "code_already_used",
                                  "pairing codes are single-use; ask the server owner for a new code");
  }
  if (std::holds_alternative<auth::NoActiveCode>(outcome)) {
    return ApiErrorResponse::make(Status::forbidden, "no_active_code", "no pairing code is active; run `vize pair`");
  }
  const auto& invalid = std::get<auth::Invalid>(outcome);
  return ApiErrorResponse::make(Status::unauthorized, "invalid_code",
                                fmt::format("pairing code is not valid ({} attempts remaining)", invalid.remaining));
}

boost::asio::awaitable<http::Response> pair(app::SharedState state, const http::Request& req) {
  auto body = requests::parse_json<proto::auth::PairRequest>(req);
  if (!body) co_return body.error().to_response();

  // The code is tried first, so a refused attempt returns before any session or user is issued.
  auth::PairOutcome outcome = state->auth->attempt_code(body->code);
  if (auto refused = pair_outcome_error(outcome)) co_return refused->to_response();

  auth::AuthState::Issued issued = state->auth->issue_session(body->user_label);
  const auth::Session& session = issued.session.session;
  proto::auth::PairResponse answer;
  answer.server_id = state->server_id;
  answer.user_id = proto::ids::UserId(issued.user.id);
  answer.user_label = issued.user.label;
  answer.session_id = session.id;
  answer.bearer_token = issued.session.bearer_token;
  answer.session_expires_at_ms = secs_to_ms(session.expires_at);

  // The code that paired is used up: the next person needs a new one.
  base::log("NEW PAIRING CODE: {}", state->auth->rotate_code().code);

  http::Response res = json_ok(json::to_text(answer));
  // The cookie carries the same session as the bearer token. Its Secure flag follows the auth
  // state's setting.
  res.headers().set(http::Field::set_cookie,
                    auth::set_cookie_header(issued.session.cookie_value, issued.session.cookie_max_age,
                                            state->auth->cookie_secure()));
  co_return res;
}

boost::asio::awaitable<http::Response> whoami(app::SharedState, const http::Request& req) {
  const auth::Principal* caller = requests::principal_of(req);
  if (caller == nullptr) co_return unauthenticated().to_response();
  proto::auth::WhoamiResponse answer;
  answer.user_id = caller->user_id;
  answer.user_label = caller->user_label;
  answer.session_id = caller->session_id;
  answer.session_expires_at_ms = secs_to_ms(caller->expires_at);
  answer.via = std::string(auth::label(caller->via));
  co_return json_ok(json::to_text(answer));
}

boost::asio::awaitable<http::Response> stream_ticket(app::SharedState state, const http::Request& req) {
  const auth::Principal* caller = requests::principal_of(req);
  if (caller == nullptr) co_return unauthenticated().to_response();
  auth::IssuedTicket ticket = state->auth->issue_ticket(*caller);
  const std::uint64_t now = auth::now_secs();
  // Adding the lifetime to now saturates at the 64-bit maximum instead of wrapping, and secs_to_ms
  // then saturates again.
  const std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - ticket.lifetime_secs
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : now + ticket.lifetime_secs;
  auto answer = proto::auth::StreamTicketResponse::create(
      std::move(ticket.text), secs_to_ms(expires), static_cast<std::uint32_t>(std::min(ticket.lifetime_secs, kU32Max)),
      proto::ids::UserId(caller->user_id), caller->session_id);
  co_return json_ok(json::to_text(answer));
}

boost::asio::awaitable<http::Response> logout(app::SharedState state, const http::Request& req) {
  const auth::Principal* caller = requests::principal_of(req);
  if (caller == nullptr) co_return unauthenticated().to_response();
  // The answer reports whatever revoke returned, with 200 either way, instead of turning false
  // into an error.
  const bool revoked = state->auth->revoke(caller->session_id);
  proto::auth::LogoutResponse answer;
  answer.revoked = revoked;
  answer.session_id = caller->session_id;
  co_return json_ok(json::to_text(answer));
}

boost::asio::awaitable<http::Response> list_sessions(app::SharedState state, const http::Request& req) {
  const auth::Principal* caller = requests::principal_of(req);
  if (caller == nullptr) co_return unauthenticated().to_response();
  const std::vector<auth::Session> live = state->auth->list_sessions();
  const std::vector<auth::User> users = state->auth->list_users();
  proto::auth::SessionsResponse answer;
  answer.count = live.size();
  answer.sessions.reserve(live.size());
  for (const auth::Session& s : live) {
    // The final field marks the caller's own session by comparing session ids.
    answer.sessions.push_back({s.id, s.user_id, s.user_label, s.created_at, s.expires_at, s.id == caller->session_id});
  }
  answer.users.reserve(users.size());
  for (const auth::User& u : users) answer.users.push_back({u.id, u.label});
  co_return json_ok(json::to_text(answer));
}

http::HeadCheck local_admin(app::SharedState state) {
  return [state](http::Request& req) -> std::optional<http::Response> {
    // The peer address is classified before the token is read. A connection outside the admitted
    // classes gets "local_only" without its token ever being compared.
    if (!auth::is_admitted(auth::classify_ip(req.peer().address()))) {
      return ApiErrorResponse::make(http::Status::forbidden, "local_only",
                                    "pairing-code rotation is only available from a private/loopback connection")
          .to_response();
    }
    auto token = req.header(std::string_view("x-jov-local-token"));
    // A missing token, one with non-visible bytes, and a rejected one all get the same 403, so the
    // answer does not tell these cases apart.
    if (!token || !http::is_visible_ascii(*token) || !state->auth->is_admin_token(*token)) {
      return ApiErrorResponse::make(http::Status::forbidden, "bad_admin_token",
                                    "missing/invalid x-jov-local-token (read it from <data-dir>/control.json)")
          .to_response();
    }
    req.vouch();  // the admin token is a credential
    return std::nullopt;
  };
}

// Runs behind local_admin, which has checked the caller.
boost::asio::awaitable<http::Response> rotate_code_local(app::SharedState state, const http::Request&) {
  // No caller check happens here. Rotation replaces the active code, and the new code is logged
  // and returned.
  auth::AuthState::Rotated rotated = state->auth->rotate_code();
  base::log("NEW PAIRING CODE: {} (admin rotation)", rotated.code);

  proto::auth::RotatedCodeResponse answer;
  answer.code = rotated.code;
  answer.expires_at_ms = rotated.expires_at_ms;
  answer.server_id = state->server_id;
  co_return json_ok(json::to_text(answer));
}

}  // namespace jov::server::auth
