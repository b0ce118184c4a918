// The shared authentication state: who a request's credentials name, the
// session cookie, and logout ending a session's event streams.
#include "server/auth/state/auth_state.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace jov::server::auth {
namespace {

namespace asio = boost::asio;
namespace http = jov::http;

// Inserts the pairs in order as separate fields, so a case can carry two fields of the same name.
http::Fields fields(std::vector<std::pair<std::string, std::string>> pairs) {
  http::Fields f;
  for (auto& [name, value] : pairs) f.insert(name, value);
  return f;
}

// The cases compare whole AuthError values, so an invalid_credential error must match in its
// reason code as well as its kind.
AuthError invalid(const char* reason) { return AuthError{AuthError::Kind::invalid_credential, reason}; }
// The error expected when no credential is present at all; it carries no reason.
const AuthError kUnauthenticated{AuthError::Kind::unauthenticated, {}};

// Each test starts from a fresh state with default options and the admin token "jovadmin_secret".
// It holds two sessions, Ann's and Bob's, and each has its own bearer token and cookie value.
class AuthStateTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so state exists before ann and bob are issued
  // from it.
  std::shared_ptr<AuthState> state = AuthState::bootstrap(AuthOptions{}, true, "jovadmin_secret").state;
  AuthState::Issued ann = state->issue_session(std::string("Ann"));
  AuthState::Issued bob = state->issue_session(std::string("Bob"));

  // The optional ticket stands for the stream-ticket query value; authenticate sees it beside the
  // headers.
  std::expected<Principal, AuthError> auth(std::vector<std::pair<std::string, std::string>> headers,
                                           std::optional<std::string> ticket = std::nullopt) {
    return state->authenticate(fields(std::move(headers)), ticket);
  }
  // Yields "<kSessionCookie>=<value>", the Cookie field text that names this session.
  std::string cookie(const AuthState::Issued& who) const {
    return std::string(kSessionCookie) + "=" + who.session.cookie_value;
  }
};

// Each success case resolves to Ann's session, so only the Via differs between them. The scheme
// word matches in any case, and whitespace after it or after the token is skipped. A scheme with
// no token, or a longer word such as "Bearers", counts as an unsupported scheme. A non-ASCII byte
// makes the header malformed. A cookie value never works as a bearer token, and a bearer token
// never works as a cookie. Whenever Authorization is present it decides alone: a bad bearer token
// fails even beside Ann's good cookie.
TEST_F(AuthStateTest, TheAuthorizationHeaderDecidesAloneWhenPresent) {
  const std::string token = ann.session.bearer_token;
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::expected<Via, AuthError> expected;
  };
  const std::vector<Case> cases = {
      {{}, std::unexpected(kUnauthenticated)},
      {{{"Authorization", "Bearer " + token}}, Via::bearer},
      {{{"Authorization", "BEARER " + token}}, Via::bearer},
      {{{"Authorization", "bEaReR   " + token + "\t"}}, Via::bearer},
      {{{"Authorization", "Basic dXNlcjpwdw=="}}, std::unexpected(invalid("unsupported_authorization_scheme"))},
      {{{"Authorization", "Bearer"}}, std::unexpected(invalid("unsupported_authorization_scheme"))},
      {{{"Authorization", "Bearer   "}}, std::unexpected(invalid("unsupported_authorization_scheme"))},
      {{{"Authorization", "Bearers " + token}}, std::unexpected(invalid("unsupported_authorization_scheme"))},
      {{{"Authorization", "Bearer " + token + "\xc3\xa9"}}, std::unexpected(invalid("malformed_authorization_header"))},
      {{{"Authorization", "Bearer jov_s_unknown"}}, std::unexpected(invalid("invalid_bearer_token"))},
      {{{"Authorization", "Bearer " + ann.session.cookie_value}}, std::unexpected(invalid("invalid_bearer_token"))},
      {{{"Authorization", "Bearer " + token}, {"Cookie", "jov_session=nope"}}, Via::bearer},
      {{{"Authorization", "Bearer nope"}, {"Cookie", cookie(ann)}}, std::unexpected(invalid("invalid_bearer_token"))},
      {{{"Cookie", cookie(ann)}}, Via::cookie},
      {{{"Cookie", "jov_session="}}, std::unexpected(invalid("invalid_session_cookie"))},
      {{{"Cookie", "jov_session=" + token}}, std::unexpected(invalid("invalid_session_cookie"))},
      {{{"Cookie", "other=1"}}, std::unexpected(kUnauthenticated)},
  };
  // Success cases check the Via and every identity field against Ann. Failure cases compare the
  // whole error value.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = auth(cases[i].headers);
    if (cases[i].expected) {
      // gtest streams the message only when the assertion fails, so got.error() is evaluated only
      // when got holds an error.
      ASSERT_TRUE(got) << i << ": " << got.error().code();
      EXPECT_EQ(got->via, *cases[i].expected) << i;
      EXPECT_EQ(got->session_id, ann.session.session.id) << i;
      EXPECT_EQ(got->user_id, ann.user.id) << i;
      EXPECT_EQ(got->user_label, "Ann") << i;
    } else {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error(), cases[i].expected.error()) << i;
    }
  }
}

// A ticket issued for Ann's bearer principal authenticates once, with Via::ticket. Its second use
// reports ticket_invalid, the same as a ticket that never existed.
TEST_F(AuthStateTest, TicketsWorkOnceAndYieldToOtherCredentials) {
  const Principal caller = auth({{"Authorization", "Bearer " + ann.session.bearer_token}}).value();
  const std::string ticket = state->issue_ticket(caller).text;
  auto first = auth({}, ticket);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->via, Via::ticket);
  EXPECT_EQ(first->session_id, ann.session.session.id);
  EXPECT_EQ(auth({}, ticket).error(), (AuthError{AuthError::Kind::ticket_invalid, {}}));
  // A failed ticket does not block a good cookie on the same request.
  auto with_cookie = auth({{"Cookie", cookie(bob)}}, ticket);
  ASSERT_TRUE(with_cookie);
  EXPECT_EQ(with_cookie->via, Via::cookie);

  // A ticket whose session was revoked meanwhile is used up all the same.
  const std::string orphan = state->issue_ticket(caller).text;
  state->revoke(caller.session_id);
  // The first use after the revoke reports session_gone and still consumes the ticket, so the
  // second use reports ticket_invalid.
  EXPECT_EQ(auth({}, orphan).error(), (AuthError{AuthError::Kind::session_gone, {}}));
  EXPECT_EQ(auth({}, orphan).error(), (AuthError{AuthError::Kind::ticket_invalid, {}}));

  // With ticket_ttl 0 a ticket has already expired when it is used at once. This is reported as
  // ticket_expired rather than as unknown.
  AuthOptions instant;
  instant.ticket_ttl = config::Seconds{0};
  auto short_lived = AuthState::bootstrap(instant, true, "a").state;
  const auto who = short_lived->issue_session(std::nullopt);
  // The principal is filled in directly from the issued session, without going through
  // authenticate.
  const Principal p{who.session.session.id, who.user.id, who.user.label, 0, 0, Via::bearer};
  EXPECT_EQ(short_lived->authenticate({}, short_lived->issue_ticket(p).text).error(),
            (AuthError{AuthError::Kind::ticket_expired, {}}));
}

// Ann has two registered streams and Bob has one. Resetting the optional destroys one of Ann's
// registrations.
TEST_F(AuthStateTest, RevokingEndsTheSessionAndItsStreamsOnly) {
  asio::io_context ctx;
  StreamRegistration ann_stream = state->register_stream(ann.session.session.id, ctx.get_executor());
  std::optional<StreamRegistration> ann_other(state->register_stream(ann.session.session.id, ctx.get_executor()));
  StreamRegistration bob_stream = state->register_stream(bob.session.session.id, ctx.get_executor());
  ann_other.reset();  // a stream that ended leaves the registry
  EXPECT_EQ(state->open_streams(), 2u);

  // The first revoke returns true and sets the revoked flag on Ann's remaining stream. Bob's
  // stream is left alone, and Ann's stream leaves the count.
  EXPECT_TRUE(state->revoke(ann.session.session.id));
  EXPECT_TRUE(ann_stream.revoked().is_set());
  EXPECT_FALSE(bob_stream.revoked().is_set());
  EXPECT_EQ(state->open_streams(), 1u);
  // After the revoke, Ann's bearer token and cookie fail as unknown credentials, not as
  // unauthenticated.
  EXPECT_EQ(auth({{"Authorization", "Bearer " + ann.session.bearer_token}}).error(), invalid("invalid_bearer_token"));
  EXPECT_EQ(auth({{"Cookie", cookie(ann)}}).error(), invalid("invalid_session_cookie"));
  // A second revoke of the same id returns false, because the session is already gone.
  EXPECT_FALSE(state->revoke(ann.session.session.id));
  EXPECT_TRUE(auth({{"Cookie", cookie(bob)}}));

  std::vector<std::string> live;
  for (const auto& s : state->list_sessions()) live.push_back(s.id);
  // Only Bob's session is still listed.
  EXPECT_EQ(live, std::vector<std::string>{bob.session.session.id});
}

// The token must match exactly: changing the case of one letter, adding a trailing space or giving
// the empty string all fail.
TEST_F(AuthStateTest, KnowsOnlyItsOwnAdminToken) {
  EXPECT_TRUE(state->is_admin_token("jovadmin_secret"));
  EXPECT_FALSE(state->is_admin_token("jovadmin_secreT"));
  EXPECT_FALSE(state->is_admin_token("jovadmin_secret "));
  EXPECT_FALSE(state->is_admin_token(""));
  EXPECT_EQ(new_admin_token().size(), 52u);
}

// The cases show that cookie_value matches the name exactly and case-sensitively, and skips
// whitespace around names and values. It strips one pair of double quotes and splits a pair only
// at its first '='. A part without '=' is skipped, and a non-ASCII value is refused. When two
// Cookie fields are present it finds nothing.
TEST(CookieTest, FindsTheNamedCookie) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {{{"Cookie", "jov_session=abc"}}, "abc"},
      {{{"Cookie", "a=1;  jov_session = abc ; b=2"}}, "abc"},
      {{{"Cookie", "a=1;jov_session=\"abc\""}}, "abc"},
      {{{"Cookie", "flag; jov_session=a=b"}}, "a=b"},
      {{{"Cookie", "jov_sessionx=1; Jov_session=2"}}, std::nullopt},
      {{{"Cookie", "jov_session=abc\xc3\xa9"}}, std::nullopt},
      {{{"Cookie", "a=1"}, {"Cookie", "jov_session=abc"}}, std::nullopt},
      {{}, std::nullopt},
  };
  // The failure message shows the first field's text to tell the cases apart.
  for (const Case& c : cases) {
    http::Fields f;
    for (const auto& [name, value] : c.headers) f.insert(name, value);
    EXPECT_EQ(cookie_value(f, kSessionCookie), c.value) << (c.headers.empty() ? "" : c.headers[0].second);
  }
  // The attribute order is fixed, and "; Secure" is appended last only when the third argument is
  // true.
  EXPECT_EQ(set_cookie_header("jov_c_x", 43200, false),
            "jov_session=jov_c_x; Path=/; HttpOnly; SameSite=Lax; Max-Age=43200");
  EXPECT_EQ(set_cookie_header("jov_c_x", 5, true),
            "jov_session=jov_c_x; Path=/; HttpOnly; SameSite=Lax; Max-Age=5; Secure");
}

// Each kind's code is its own name except invalid_credential, whose code is the reason and whose
// message shows the reason in parentheses.
TEST(AuthErrorTest, CodesAndMessages) {
  struct Case {
    AuthError error;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{AuthError::Kind::unauthenticated, {}},
       "unauthenticated",
       "authentication required: send 'Authorization: Bearer <token>', the session cookie, or (for /api/events) "
       "?ticket=<stream-ticket>"},
      {invalid("invalid_bearer_token"), "invalid_bearer_token", "invalid credential (invalid_bearer_token)"},
      {{AuthError::Kind::ticket_invalid, {}},
       "ticket_invalid",
       "stream ticket is unknown or already used (tickets are single-use)"},
      {{AuthError::Kind::ticket_expired, {}},
       "ticket_expired",
       "stream ticket expired; request a new one from POST /api/auth/stream-ticket"},
      {{AuthError::Kind::session_gone, {}}, "session_gone", "session no longer exists (revoked or expired)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

}  // namespace
}  // namespace jov::server::auth
