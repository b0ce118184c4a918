// The identity routes through the daemon's router: pairing, the lockout,
// local code rotation, who am I, stream tickets, sessions and logout, and
// the authentication layer in front of the protected routes.
#include "server/auth/routes.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "json/parse.h"
#include "server/app_routes/routes.h"
#include "server/router.h"

namespace jov::server::app {
namespace {

namespace asio = boost::asio;
using http::Status;
using http::Verb;

// The admin token, passed to bootstrap and sent as x-jov-local-token for local code rotation.
constexpr std::string_view kAdmin = "jovadmin_test-token";

// The prefix and 43 characters of unpadded URL-safe base64.
bool is_secret(std::string_view text, std::string_view prefix) {
  // 43 unpadded base64url characters carry 32 bytes. For example, a bearer token must be "jov_s_"
  // followed by 43 characters of that alphabet, 49 characters in all.
  return text.size() == prefix.size() + 43 && text.starts_with(prefix) &&
         text.substr(prefix.size())
                 .find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
             std::string_view::npos;
}

class AuthRoutesTest : public ::testing::Test {
 protected:
  // Builds fresh state and a fresh router. Calling it again replaces both, which the head-check
  // test does once per case.
  void start(bool auth_required, auth::AuthOptions options = {}) {
    auto s = std::make_shared<AppState>();
    s->server_id = proto::ids::ServerId("srv_test");
    s->auth_required = auth_required;
    s->auth = auth::AuthState::bootstrap(options, auth_required, kAdmin).state;
    s->bind_host = "127.0.0.1";
    state = s;
    router.emplace(server::router(state).value());
  }

  // The peer defaults to loopback on port 50000. A JSON content type is added only when there is a
  // body, and the context runs until the handler answers.
  http::Response call(Verb method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {},
                      std::string_view peer = "127.0.0.1") {
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    for (const auto& [name, value] : headers) f.insert(name, value);
    if (!body.empty()) f.insert(http::Field::content_type, "application/json");
    http::Request req =
        http::Request::make(method, target, std::move(f), std::move(body), {asio::ip::make_address(peer), 50000})
            .value();
    auto fut = asio::co_spawn(ctx, router->handle(req), asio::use_future);
    ctx.restart();
    ctx.run();
    return fut.get();
  }

  // Pairs with the current code.
  http::Response pair_now(std::string label_json = "") {
    std::string body = "{\"code\":\"" + state->auth->current_code().value() + "\"" + label_json + "}";
    return call(Verb::post, "/api/auth/pair", {}, body);
  }

  static json::Value body(const http::Response& res) { return json::parse(res.body()).value(); }
  // Answers "<missing>" when the key is absent or not a string. An assertion on it then fails with
  // a readable value instead of dereferencing null.
  static std::string text(const http::Response& res, std::string_view key) {
    const json::Value b = body(res);
    const json::Value* v = b.find(key);
    return v && v->is_string() ? v->as_string() : std::string("<missing>");
  }
  static std::string error_of(const http::Response& res) { return text(res, "error"); }
  static std::string bearer(const std::string& token) { return "Bearer " + token; }

  asio::io_context ctx;
  SharedState state;
  std::optional<http::Router> router;
};

TEST_F(AuthRoutesTest, PairingGivesATokenAndACookieAndUsesTheCodeUp) {
  start(true);
  const std::string code = state->auth->current_code().value();
  http::Response res = pair_now();
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  const json::Value b = body(res);
  std::vector<std::string> keys;
  // The key list is compared in order, so the response's field order is part of what is tested.
  for (const json::Member& m : b.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "server_id", "user_id", "user_label", "session_id", "bearer_token",
                                            "session_expires_at_ms"}));
  EXPECT_EQ(text(res, "server_id"), "srv_test");
  EXPECT_EQ(text(res, "user_label"), "user-1");
  const std::string token = text(res, "bearer_token");
  EXPECT_TRUE(is_secret(token, "jov_s_")) << token;
  // The expiry is whole seconds expressed in milliseconds.
  EXPECT_EQ(b.find("session_expires_at_ms")->as_unsigned() % 1000, 0u);
  const std::string cookie(res.headers()[http::Field::set_cookie]);
  const std::string_view attributes = "; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200";
  ASSERT_TRUE(cookie.starts_with("jov_session=") && cookie.ends_with(attributes)) << cookie;
  // 12 is the length of "jov_session=". Cutting that prefix and the attribute suffix leaves the
  // cookie value, which must be a "jov_c_" secret.
  EXPECT_TRUE(is_secret(std::string_view(cookie).substr(12, cookie.size() - 12 - attributes.size()), "jov_c_"))
      << cookie;

  // A new code replaces the one that paired, which is refused from now on.
  ASSERT_TRUE(state->auth->current_code());
  EXPECT_NE(state->auth->current_code(), code);
  res = call(Verb::post, "/api/auth/pair", {}, "{\"code\":\"" + code + "\"}");
  EXPECT_EQ(res.status(), Status::unauthorized);
  EXPECT_EQ(error_of(res), "code_already_used");

  // Both credentials work, and say which was used.
  const std::string cookie_pair = cookie.substr(0, cookie.find(';'));
  res = call(Verb::get, "/api/auth/whoami", {{"Cookie", "x=1; " + cookie_pair}});
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  EXPECT_EQ(text(res, "via"), "cookie");
  res = call(Verb::get, "/api/auth/whoami", {{"Authorization", bearer(token)}});
  ASSERT_EQ(res.status(), Status::ok) << res.body();
  // whoami's exact body, field order included, with the ids and expiry taken from the responses
  // themselves.
  EXPECT_EQ(res.body(),
            fmt::format("{{\"v\":5,\"user_id\":\"{}\",\"user_label\":\"user-1\",\"session_id\":\"{}\","
                        "\"session_expires_at_ms\":{},\"via\":\"bearer\"}}",
                        text(res, "user_id"), text(res, "session_id"), b.find("session_expires_at_ms")->as_unsigned()));
}

TEST_F(AuthRoutesTest, SecureCookieWhenAsked) {
  auth::AuthOptions options;
  options.cookie_secure = true;
  options.session_ttl = config::Seconds{60};
  start(true, options);
  http::Response res = pair_now();
  ASSERT_EQ(res.status(), Status::ok);
  // Max-Age follows session_ttl (60 here), and Secure is appended only when cookie_secure is set.
  EXPECT_TRUE(std::string(res.headers()[http::Field::set_cookie]).ends_with("; Max-Age=60; Secure"));
}

TEST_F(AuthRoutesTest, BadPairingRequestsGetTheirOwnAnswers) {
  start(true);
  struct Case {
    std::string body;
    std::string content_type;
    Status status;
    std::string error;
    std::string message;  // empty: not checked
  };
  // Each case trips one check: a missing field, a wrong field type, a non-JSON content type, an
  // ambiguous character, a character outside the alphabet, a wrong length, and a code that is
  // empty once dashes and spaces are dropped. A null user_label does not mask the code error.
  const std::vector<Case> cases = {
      {"{}", "application/json", Status::bad_request, "bad_request",
       "failed to deserialize the JSON body into the target type: missing field `code`"},
      {"{\"code\":5}", "application/json", Status::bad_request, "bad_request", ""},
      {"{\"code\":\"AB\"}", "text/plain", Status::bad_request, "bad_request", ""},
      {"{\"code\":\"O\"}", "application/json", Status::bad_request, "code_ambiguous_char", ""},
      {"{\"code\":\"AB!\"}", "application/json", Status::bad_request, "code_invalid_char",
       "pairing code contains '!', which is not in the code alphabet"},
      {"{\"code\":\"ABC\"}", "application/json", Status::bad_request, "code_wrong_length",
       "pairing code must be 12 characters (dashes/spaces optional), got 3"},
      {"{\"code\":\" - \",\"user_label\":null}", "application/json", Status::bad_request, "code_empty",
       "pairing code is empty"},
  };
  for (const Case& c : cases) {
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    f.insert(http::Field::content_type, c.content_type);
    http::Request req = http::Request::make(Verb::post, "/api/auth/pair", std::move(f), c.body).value();
    auto fut = asio::co_spawn(ctx, router->handle(req), asio::use_future);
    ctx.restart();
    ctx.run();
    http::Response res = fut.get();
    EXPECT_EQ(res.status(), c.status) << c.body;
    EXPECT_EQ(error_of(res), c.error) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(text(res, "message"), c.message) << c.body;
    }
    // A refused pairing never sets a cookie.
    EXPECT_EQ(res.headers().count(http::Field::set_cookie), 0u);
  }
}

TEST_F(AuthRoutesTest, TheLockoutAnswersWithRetryAfterUntilALocalRotation) {
  start(true);
  const std::string current = state->auth->current_code().value();
  // The wrong code is picked so it can never equal the current one.
  const std::string wrong = current == "2222-2222-2222" ? "3333-3333-3333" : "2222-2222-2222";
  // Five failures count the remaining attempts down from 4 to 0. The sixth try is then locked out
  // even with the right code.
  for (int left : {4, 3, 2, 1, 0}) {
    http::Response res = call(Verb::post, "/api/auth/pair", {}, "{\"code\":\"" + wrong + "\"}");
    EXPECT_EQ(res.status(), Status::unauthorized);
    EXPECT_EQ(error_of(res), "invalid_code");
    EXPECT_EQ(text(res, "message"), fmt::format("pairing code is not valid ({} attempts remaining)", left));
  }
  http::Response locked = call(Verb::post, "/api/auth/pair", {}, "{\"code\":\"" + current + "\"}");
  EXPECT_EQ(locked.status(), Status::too_many_requests);
  EXPECT_EQ(error_of(locked), "locked_out");
  EXPECT_EQ(text(locked, "message"), "too many failed pairing attempts; pairing is temporarily locked");
  const std::uint64_t retry = body(locked).find("retry_after_secs")->as_unsigned();
  EXPECT_GE(retry, 1u);
  EXPECT_LE(retry, 30u);
  // The Retry-After header must repeat the body's retry_after_secs, which lies between 1 and 30.
  EXPECT_EQ(std::string(locked.headers()[http::Field::retry_after]), std::to_string(retry));

  // A local rotation issues a new code and resets the attempt count, so pairing with the new code
  // succeeds while the old lockout would have refused it.
  http::Response rotated = call(Verb::post, "/api/local/pairing-code", {{"x-jov-local-token", std::string(kAdmin)}});
  ASSERT_EQ(rotated.status(), Status::ok) << rotated.body();
  const json::Value r = body(rotated);
  std::vector<std::string> keys;
  for (const json::Member& m : r.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "code", "expires_at_ms", "attempts_reset", "server_id"}));
  EXPECT_TRUE(r.find("attempts_reset")->as_bool());
  EXPECT_GT(r.find("expires_at_ms")->as_unsigned(), 0u);
  EXPECT_EQ(text(rotated, "code"), state->auth->current_code());
  EXPECT_EQ(pair_now().status(), Status::ok);
}

TEST_F(AuthRoutesTest, RotationNeedsALocalPeerAndTheAdminToken) {
  auth::AuthOptions forever;
  // With no pairing TTL, a rotated code has no expiry and expires_at_ms comes back null.
  forever.pair_ttl.reset();
  start(true, forever);
  struct Case {
    std::string peer;
    std::optional<std::string> token;
    Status status;
    std::string error;
  };
  const std::string good(kAdmin);
  const std::vector<Case> cases = {
      {"8.8.8.8", good, Status::forbidden, "local_only"},
      {"::ffff:8.8.8.8", good, Status::forbidden, "local_only"},
      {"127.0.0.1", std::nullopt, Status::forbidden, "bad_admin_token"},
      {"127.0.0.1", good + "x", Status::forbidden, "bad_admin_token"},
      {"127.0.0.1", "", Status::forbidden, "bad_admin_token"},
      {"192.168.1.5", good, Status::ok, ""},
      {"100.64.1.1", good, Status::ok, ""},
      {"::1", good, Status::ok, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.token) headers.emplace_back("X-Jov-Local-Token", *c.token);
    http::Response res = call(Verb::post, "/api/local/pairing-code", headers, {}, c.peer);
    EXPECT_EQ(res.status(), c.status) << c.peer;
    if (c.status != Status::ok) {
      EXPECT_EQ(error_of(res), c.error) << c.peer;
    } else {
      EXPECT_TRUE(body(res).find("expires_at_ms")->is_null()) << c.peer;
    }
  }
  // The header name is lowercase here and mixed-case in the loop, so it is matched
  // case-insensitively. The message names where the token is read from.
  EXPECT_EQ(text(call(Verb::post, "/api/local/pairing-code", {{"x-jov-local-token", "bad"}}), "message"),
            "missing/invalid x-jov-local-token (read it from <data-dir>/control.json)");
}

TEST_F(AuthRoutesTest, SessionsTicketsAndLogout) {
  start(true);
  http::Response first = pair_now(",\"user_label\":\" Ann \"");
  http::Response second = pair_now(",\"user_label\":\"Ann\"");
  ASSERT_EQ(first.status(), Status::ok);
  ASSERT_EQ(second.status(), Status::ok);
  // The labels " Ann " and "Ann" resolve to the same user, and the list shows the trimmed label.
  EXPECT_EQ(text(first, "user_id"), text(second, "user_id"));
  const std::string token = text(second, "bearer_token");

  http::Response listed = call(Verb::get, "/api/sessions", {{"Authorization", bearer(token)}});
  ASSERT_EQ(listed.status(), Status::ok) << listed.body();
  const json::Value l = body(listed);
  EXPECT_EQ(l.find("count")->as_unsigned(), 2u);
  const auto& sessions = l.find("sessions")->as_array();
  ASSERT_EQ(sessions.size(), 2u);
  for (const json::Value& s : sessions) {
    // Only the session whose token made the request is flagged as self.
    EXPECT_EQ(s.find("self")->as_bool(), s.find("id")->as_string() == text(second, "session_id"));
    EXPECT_EQ(s.find("user_label")->as_string(), "Ann");
    EXPECT_LT(s.find("expires_at")->as_unsigned(), 100'000'000'000u);  // seconds, not milliseconds
  }
  EXPECT_EQ(l.find("users")->as_array().size(), 1u);

  http::Response ticket = call(Verb::post, "/api/auth/stream-ticket", {{"Authorization", bearer(token)}});
  ASSERT_EQ(ticket.status(), Status::ok) << ticket.body();
  const json::Value t = body(ticket);
  EXPECT_TRUE(text(ticket, "ticket").starts_with("vkt_"));
  // A stream ticket lives 30 s, and its expiry is whole seconds expressed in milliseconds.
  EXPECT_EQ(t.find("ttl_secs")->as_unsigned(), 30u);
  EXPECT_EQ(t.find("expires_at_ms")->as_unsigned() % 1000, 0u);
  EXPECT_EQ(text(ticket, "session_id"), text(second, "session_id"));
  EXPECT_EQ(text(ticket, "events_path"), "/api/events");
  // A ticket is for the event stream only.
  EXPECT_EQ(error_of(call(Verb::get, "/api/auth/whoami?ticket=" + text(ticket, "ticket"))), "unauthenticated");

  http::Response out = call(Verb::post, "/api/auth/logout", {{"Authorization", bearer(token)}});
  ASSERT_EQ(out.status(), Status::ok);
  EXPECT_EQ(out.body(), fmt::format("{{\"v\":5,\"revoked\":true,\"session_id\":\"{}\"}}", text(second, "session_id")));
  // Logout revokes the session but sends no Set-Cookie header.
  EXPECT_EQ(out.headers().count(http::Field::set_cookie), 0u);
  for (auto [method, path] : {std::pair{Verb::get, "/api/auth/whoami"}, std::pair{Verb::post, "/api/auth/logout"},
                              std::pair{Verb::get, "/api/sessions"}}) {
    http::Response res = call(method, path, {{"Authorization", bearer(token)}});
    EXPECT_EQ(res.status(), Status::unauthorized) << path;
    EXPECT_EQ(error_of(res), "invalid_bearer_token") << path;
  }
  // Logging out one session leaves the user's other session working.
  EXPECT_EQ(call(Verb::get, "/api/auth/whoami", {{"Authorization", bearer(text(first, "bearer_token"))}}).status(),
            Status::ok);
}

TEST_F(AuthRoutesTest, ProtectedRoutesRefuseAnonymousCallers) {
  start(true);
  for (auto [method, path] : {std::pair{Verb::get, "/api/snapshot"}, std::pair{Verb::post, "/api/command"},
                              std::pair{Verb::get, "/api/auth/whoami"}, std::pair{Verb::get, "/api/sessions"}}) {
    http::Response res = call(method, path);
    EXPECT_EQ(res.status(), Status::unauthorized) << path;
    EXPECT_EQ(error_of(res), "unauthenticated") << path;
    // Anonymous callers get 401 with no WWW-Authenticate header.
    EXPECT_EQ(res.headers().count(http::Field::www_authenticate), 0u);
  }
  // A scheme other than Bearer has its own error rather than "unauthenticated".
  EXPECT_EQ(error_of(call(Verb::get, "/api/snapshot", {{"Authorization", "Basic abc"}})),
            "unsupported_authorization_scheme");
  // Unknown paths are not authenticated.
  EXPECT_EQ(call(Verb::get, "/api/nope").status(), Status::not_found);
}

TEST_F(AuthRoutesTest, WithoutAuthenticationSessionRoutesAreUnauthenticatedButPairingWorks) {
  // With authentication off, pairing still issues a token. Every session route answers
  // unauthenticated even with that token, since there is no session to speak for.
  start(false);
  http::Response paired = pair_now();
  ASSERT_EQ(paired.status(), Status::ok) << paired.body();
  const std::string token = text(paired, "bearer_token");
  for (auto [method, path] :
       {std::pair{Verb::get, "/api/auth/whoami"}, std::pair{Verb::post, "/api/auth/stream-ticket"},
        std::pair{Verb::post, "/api/auth/logout"}, std::pair{Verb::get, "/api/sessions"}}) {
    http::Response res = call(method, path, {{"Authorization", bearer(token)}});
    EXPECT_EQ(res.status(), Status::unauthorized) << path;
    EXPECT_EQ(error_of(res), "unauthenticated") << path;
  }
}

// Which requests the head checks vouch for: their bodies draw on the body
// budget, every other body on the strangers' small allowance. Only a caller
// with credentials (a session, the admin token), or any client of this
// machine when authentication is off.
TEST_F(AuthRoutesTest, HeadChecksVouchForCallersWithCredentialsOnly) {
  struct Case {
    bool auth;
    Verb method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
    bool vouched;
  };
  // The sentinel is swapped at 832 for the bearer header of the pairing made in that case.
  const std::string session = "session";  // stands for a paired client's bearer token
  const std::vector<Case> cases = {
      {true, Verb::post, "/api/command", {{"Authorization", session}}, false, true},
      {true, Verb::post, "/api/threads/t1/attachments", {{"Authorization", session}}, false, true},
      {true, Verb::post, "/api/command", {}, true, false},
      {true, Verb::post, "/api/command", {{"Authorization", "Bearer made-up"}}, true, false},
      {true, Verb::post, "/api/auth/pair", {}, false, false},
      {true, Verb::options, "/api/command", {}, false, false},
      {true, Verb::post, "/api/local/pairing-code", {{"X-Jov-Local-Token", std::string(kAdmin)}}, false, true},
      {true, Verb::post, "/api/local/pairing-code", {{"X-Jov-Local-Token", "wrong"}}, true, false},
      {false, Verb::post, "/api/command", {}, false, true},
      {false, Verb::post, "/api/auth/pair", {}, false, true},
      {false, Verb::post, "/api/command", {{"Origin", "https://evil.example"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth ? "auth on: " : "auth off: ") + c.path);
    // Each case gets fresh state. With authentication on, a real pairing supplies the token the
    // sentinel stands for.
    start(c.auth);
    std::string token;
    if (c.auth) {
      http::Response paired = pair_now();
      ASSERT_EQ(paired.status(), Status::ok);
      token = bearer(text(paired, "bearer_token"));
    }
    http::Fields f;
    f.insert(http::Field::host, "localhost");
    for (const auto& [name, value] : c.headers) f.insert(name, value == session ? token : value);
    http::Request req = http::Request::make(c.method, c.path, std::move(f), {}, {asio::ip::make_address("127.0.0.1"), 1})
                            .value();
    // Only the head checks run, with no handler. check_head returns a value when it refuses, and
    // it marks the request as vouched. OPTIONS and pairing pass unvouched when authentication is
    // on. With authentication off, a local caller is vouched unless a foreign Origin gets it
    // refused.
    http::Router::Match match = router->match(c.method, req.path());
    EXPECT_EQ(router->check_head(req, match).has_value(), c.refused);
    EXPECT_EQ(req.vouched(), c.vouched);
  }
}

}  // namespace
}  // namespace jov::server::app
