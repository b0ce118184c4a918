// The tables behind authentication: secrets, users, sessions and stream
// tickets.
#include <gtest/gtest.h>

#include "server/auth/state/auth_state.h"

namespace jov::server::auth {
namespace {

using std::chrono::seconds;

// For each prefix, the tests check that a secret has a fixed total length and starts with that
// prefix. The rest must use only letters, digits, '-' and '_', and two calls must give different
// texts.
TEST(SecretTest, PrefixedUrlSafeRandomTexts) {
  struct Case {
    std::string_view prefix;
    std::size_t length;
  };
  const std::vector<Case> cases = {{kBearerPrefix, 49}, {kCookiePrefix, 49}, {kTicketPrefix, 47}, {kAdminPrefix, 52}};
  for (const Case& c : cases) {
    const std::string a = random_secret(c.prefix);
    const std::string b = random_secret(c.prefix);
    EXPECT_EQ(a.size(), c.length) << a;
    EXPECT_TRUE(a.starts_with(c.prefix)) << a;
    // find_first_not_of returns npos only when every character after the prefix is in the set.
    EXPECT_EQ(
        a.substr(c.prefix.size()).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << a;
    EXPECT_NE(a, b);
  }
  // A digest is 32 bytes long, and different inputs give different digests.
  EXPECT_EQ(digest("jov_s_x").size(), 32u);
  EXPECT_NE(digest("jov_s_x"), digest("jov_s_y"));
}

// A missing label or a blank one gets the next "user-N" name, with the count starting at 1. A
// typed label is trimmed of surrounding whitespace, newlines included. The same trimmed label
// resolves to the same user, and labels that differ only in case name different users.
TEST(UsersTest, LabelsNameUsersAndBlankLabelsCount) {
  Users users;
  const User first = users.resolve(std::nullopt);
  const User second = users.resolve(std::string("   "));
  EXPECT_EQ(first.label, "user-1");
  EXPECT_EQ(second.label, "user-2");
  EXPECT_NE(first.id, second.id);
  EXPECT_TRUE(first.id.starts_with("usr_"));
  // Ids carry the "usr_" prefix and are 40 characters in all.
  EXPECT_EQ(first.id.size(), 40u);

  const User ann = users.resolve(std::string("  Ann \n"));
  EXPECT_EQ(ann.label, "Ann");
  EXPECT_EQ(users.resolve(std::string("Ann")), ann);
  EXPECT_NE(users.resolve(std::string("ann")).id, ann.id);

  // A typed label may meet an anonymous one, whichever comes first.
  const User typed = users.resolve(std::string("user-3"));
  // The anonymous name "user-3" is the same text as the user typed earlier, so it resolves to that
  // existing user instead of creating a new one.
  EXPECT_EQ(users.resolve(std::nullopt), typed);

  std::vector<std::string> labels;
  for (const User& u : users.all()) labels.push_back(u.label);
  // all() lists users in ascending byte order of their labels, not in creation order: "Ann" sorts
  // before "ann" and "user-1".
  EXPECT_EQ(labels, (std::vector<std::string>{"Ann", "ann", "user-1", "user-2", "user-3"}));
}

class SessionsTest : public ::testing::Test {
 protected:
  // A fixed clock second, passed to every call, so results do not depend on the real clock.
  static constexpr std::uint64_t T = 1'700'000'000;
  Sessions sessions;
  User user{"usr_1", "Ann"};
};

// A session is live while now < expires_at. With a lifetime of 43200 it is found at T+43199, but
// at T+43200 no lookup finds it and the list is empty.
TEST_F(SessionsTest, LiveUntilTheExpirySecond) {
  const IssuedSession issued = sessions.create(user, 43200, T);
  const Session& s = issued.session;
  EXPECT_TRUE(s.id.starts_with("sess_"));
  EXPECT_EQ(s.created_at, T);
  EXPECT_EQ(s.expires_at, T + 43200);
  EXPECT_EQ(issued.cookie_max_age, 43200u);
  EXPECT_EQ(sessions.by_bearer(issued.bearer_token, T + 43199), s);
  EXPECT_EQ(sessions.by_cookie(issued.cookie_value, T + 43199), s);
  EXPECT_EQ(sessions.by_id(s.id, T + 43199), s);
  EXPECT_FALSE(sessions.by_bearer(issued.bearer_token, T + 43200));
  EXPECT_FALSE(sessions.by_id(s.id, T + 43200));
  EXPECT_TRUE(sessions.list(T + 43200).empty());

  // Lifetime 0: never live. A lifetime past the clock's range saturates.
  EXPECT_FALSE(sessions.by_id(sessions.create(user, 0, T).session.id, T));
  const IssuedSession forever = sessions.create(user, UINT64_MAX, T);
  EXPECT_EQ(forever.session.expires_at, UINT64_MAX);
  EXPECT_TRUE(sessions.by_bearer(forever.bearer_token, UINT64_MAX - 1));
}

// A lookup needs the exact secret. Flipping one character, upper-casing, dropping the prefix,
// adding a trailing space or giving the empty string all miss. Bearer tokens and cookie values are
// looked up separately.
TEST_F(SessionsTest, OnlyTheExactSecretFindsTheSession) {
  const IssuedSession issued = sessions.create(user, 100, T);
  ASSERT_NE(issued.bearer_token, issued.cookie_value);
  std::string one_off = issued.bearer_token;
  // The last character is set to 'A', or to 'B' if it already was 'A', so the text always differs
  // from the original.
  one_off.back() = one_off.back() == 'A' ? 'B' : 'A';
  std::string upper = issued.bearer_token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> misses = {
      issued.cookie_value,  // the cookie is not a bearer token
      one_off,
      upper,
      issued.bearer_token.substr(kBearerPrefix.size()),
      issued.bearer_token + " ",
      "",
  };
  for (const std::string& m : misses) EXPECT_FALSE(sessions.by_bearer(m, T)) << m;
  EXPECT_FALSE(sessions.by_cookie(issued.bearer_token, T));
}

// Revoking succeeds only once. After it, none of the three lookups finds b, while a is still
// found.
TEST_F(SessionsTest, RevokedSessionsAreGoneForGood) {
  const IssuedSession a = sessions.create(user, 100, T);
  const IssuedSession b = sessions.create(user, 100, T);
  const IssuedSession c = sessions.create(user, 100, T + 1);
  EXPECT_TRUE(sessions.revoke(b.session.id));
  EXPECT_FALSE(sessions.revoke(b.session.id));
  EXPECT_FALSE(sessions.by_bearer(b.bearer_token, T));
  EXPECT_FALSE(sessions.by_cookie(b.cookie_value, T));
  EXPECT_FALSE(sessions.by_id(b.session.id, T));
  EXPECT_TRUE(sessions.by_bearer(a.bearer_token, T));
  // At T+100, a (created at T, lifetime 100) has expired, while c (created at T+1) lives until
  // T+101.
  EXPECT_EQ(sessions.list(T + 2), (std::vector<Session>{a.session, c.session}));
  EXPECT_EQ(sessions.list(T + 100), (std::vector<Session>{c.session}));
}

// Tickets use Clock time points, and a ticket is valid while now < issue time + lifetime.
// Consuming a ticket removes it even when it has expired, so the first late use says expired and
// the next says unknown.
TEST(TicketsTest, SingleUseAndShortLived) {
  Tickets tickets;
  const auto t0 = Clock::now();
  const IssuedTicket ticket = tickets.issue("sess_1", "usr_1", 30, t0);
  EXPECT_TRUE(ticket.text.starts_with("vkt_"));
  EXPECT_EQ(ticket.lifetime_secs, 30u);
  auto taken = tickets.consume(ticket.text, t0 + seconds(29));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->session_id, "sess_1");
  EXPECT_EQ(taken->user_id, "usr_1");
  EXPECT_EQ(tickets.consume(ticket.text, t0), std::unexpected(TicketFailure::unknown));

  const IssuedTicket late = tickets.issue("sess_1", "usr_1", 30, t0);
  EXPECT_EQ(tickets.consume(late.text, t0 + seconds(30)), std::unexpected(TicketFailure::expired));
  EXPECT_EQ(tickets.consume(late.text, t0 + seconds(30)), std::unexpected(TicketFailure::unknown));

  const IssuedTicket instant = tickets.issue("sess_1", "usr_1", 0, t0);
  // A lifetime of 0 makes a ticket expired at the very moment it is issued.
  EXPECT_EQ(tickets.consume(instant.text, t0), std::unexpected(TicketFailure::expired));

  // Issuing purges the expired ones; a huge lifetime saturates.
  const IssuedTicket purged = tickets.issue("sess_1", "usr_1", 1, t0);
  tickets.issue("sess_2", "usr_2", UINT64_MAX, t0 + seconds(5));
  // Issuing at t0+5 drops the ticket whose lifetime was 1. Its later use therefore reports unknown
  // instead of expired.
  EXPECT_EQ(tickets.consume(purged.text, t0 + seconds(5)), std::unexpected(TicketFailure::unknown));
}

}  // namespace
}  // namespace jov::server::auth
