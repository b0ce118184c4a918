// Who may call the daemon: paired users, their sessions, single-use
// event-stream tickets, and the shared authentication state that joins them
// with the pairing guard.
//
// Secrets (a session's bearer token and cookie value, a stream ticket, the
// admin token) are random texts with a fixed prefix; the server hands each
// out once and keeps only its SHA-256 digest, compared in constant time.
// Nothing is written to disk: a restart forgets every user, session and
// ticket, and clients pair again.
//
// The tables (`Users`, `Sessions`, `Tickets`) are plain single-owner values
// without locks; they take the current time as an argument. `AuthState`
// owns one of each behind its own mutex, reads the clocks, and is shared by
// every connection (all its members are thread-safe). The only nesting of
// its mutexes is tickets then sessions; a revoked stream is woken after the
// streams mutex is released.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/message.h"
#include "rt/notify.h"
#include "server/auth/state/pairing.h"
#include "server/config/settings.h"

namespace jov::server::auth {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kBearerPrefix = "jov_s_";
inline constexpr std::string_view kCookiePrefix = "jov_c_";
inline constexpr std::string_view kTicketPrefix = "vkt_";
inline constexpr std::string_view kAdminPrefix = "jovadmin_";

// The prefix and 32 secure random bytes in unpadded URL-safe base64 (43
// characters).
std::string random_secret(std::string_view prefix);

// The 32-byte SHA-256 digest of the whole text as presented.
std::string digest(std::string_view text);

// The wall clock in whole seconds since the epoch; 0 before it.
std::uint64_t now_secs();

// Hash-map key handling for digests: equality in constant time.
struct DigestHash {
  std::size_t operator()(const std::string& d) const noexcept;
};
struct DigestEq {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};
template <class T>
using DigestMap = std::unordered_map<std::string, T, DigestHash, DigestEq>;

struct User {
  std::string id;     // "usr_" and a UUID
  std::string label;  // unique, trimmed
  friend bool operator==(const User&, const User&) = default;
};

// Everyone who has paired, keyed by label. Users are never removed.
class Users {
 public:
  // The user of the label trimmed of white space; with no label (or a blank
  // one) the next anonymous label "user-{n}", n counting from 1. Labels
  // compare byte for byte; a new label makes a new user.
  User resolve(const std::optional<std::string>& label);
  // Every user, by label in byte order.
  std::vector<User> all() const;

 private:
  std::map<std::string, User> by_label_;
  std::uint32_t anonymous_ = 0;
};

struct Session {
  std::string id;  // "sess_" and a UUID
  std::string user_id;
  std::string user_label;
  std::uint64_t created_at = 0;  // wall-clock seconds since the epoch
  std::uint64_t expires_at = 0;  // live while the current second is below it
  friend bool operator==(const Session&, const Session&) = default;
};

// A new session with its plain secrets: the only place they exist on the
// server, dropped once the answer is sent.
struct IssuedSession {
  Session session;
  std::string bearer_token;          // "jov_s_..."
  std::string cookie_value;          // "jov_c_..."
  std::uint64_t cookie_max_age = 0;  // the session lifetime in seconds
};

// Login sessions, found by bearer token, cookie value or id. An expired
// session stays until revoked but is never found or listed.
class Sessions {
 public:
  IssuedSession create(const User& user, std::uint64_t lifetime_secs, std::uint64_t now);
  std::optional<Session> by_id(std::string_view id, std::uint64_t now) const;
  std::optional<Session> by_bearer(std::string_view token, std::uint64_t now) const;
  std::optional<Session> by_cookie(std::string_view value, std::uint64_t now) const;
  // The live sessions, oldest first (creation order within one second).
  std::vector<Session> list(std::uint64_t now) const;
  // True when the session existed; its token and cookie stop working.
  bool revoke(std::string_view id);

 private:
  struct Entry {
    Session session;
    std::string bearer_key;
    std::string cookie_key;
    std::uint64_t serial;
  };
  std::optional<Session> live(const std::string* id, std::uint64_t now) const;

  std::unordered_map<std::string, Entry> by_id_;
  DigestMap<std::string> bearer_;  // digest -> session id
  DigestMap<std::string> cookie_;  // digest -> session id
  std::uint64_t next_serial_ = 0;
};

struct Ticket {
  std::string session_id;
  std::string user_id;
  Clock::time_point expires;
};

struct IssuedTicket {
  std::string text;  // "vkt_..."
  std::uint64_t lifetime_secs = 0;
};

enum class TicketFailure { unknown, expired };

// Short-lived single-use tickets for opening the event stream.
class Tickets {
 public:
  // Purges the expired tickets, then issues one for the caller.
  IssuedTicket issue(std::string session_id, std::string user_id, std::uint64_t lifetime_secs, Clock::time_point now);
  // Takes the ticket out whatever the outcome: unknown (never issued or
  // already presented) or expired (its expiry is not later than `now`).
  std::expected<Ticket, TicketFailure> consume(std::string_view text, Clock::time_point now);

 private:
  DigestMap<Ticket> tickets_;
};

}  // namespace jov::server::auth

namespace jov::server::auth {

// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "jov_session";

// "jovadmin_" and 43 random characters.
std::string new_admin_token();

// The value of cookie `name` in the first Cookie header ("a=1; b = 2;
// c="3""): trimmed and without surrounding double quotes; unset when absent
// or when the header is not visible ASCII.
std::optional<std::string> cookie_value(const http::Fields& headers, std::string_view name);

// "jov_session={value}; Path=/; HttpOnly; SameSite=Lax; Max-Age={max_age}",
// then "; Secure" when `secure`.
std::string set_cookie_header(std::string_view value, std::uint64_t max_age, bool secure);

enum class Via { bearer, cookie, ticket };

// "bearer", "cookie", "ticket".
std::string_view label(Via via);

// The authenticated caller.
struct Principal {
  std::string session_id;
  std::string user_id;
  std::string user_label;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  Via via = Via::bearer;
};

// Why a request is not authenticated; every case is answered with 401.
struct AuthError {
  enum class Kind { unauthenticated, invalid_credential, ticket_invalid, ticket_expired, session_gone };
  Kind kind = Kind::unauthenticated;
  // invalid_credential: "malformed_authorization_header",
  // "unsupported_authorization_scheme", "invalid_bearer_token" or
  // "invalid_session_cookie".
  std::string reason;

  // The answer's error code: the reason for invalid_credential.
  std::string code() const;
  std::string message() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

// The settings of authentication (from the command line).
struct AuthOptions {
  config::Seconds session_ttl{43200};
  config::Seconds ticket_ttl{30};
  config::Seconds lockout{30};
  std::optional<config::Seconds> pair_ttl = config::Seconds{900};  // unset: codes never expire
  std::uint32_t max_pair_attempts = 5;
  bool cookie_secure = false;
};

class AuthState;

// An open event stream's entry in the registry; destroying it (when the
// stream ends) removes the entry. `revoked()` is set when the stream's
// session is revoked. Movable; belongs to its stream.
class StreamRegistration {
 public:
  StreamRegistration(StreamRegistration&& other) noexcept;
  StreamRegistration& operator=(StreamRegistration&&) = delete;
  ~StreamRegistration();

  const rt::Event& revoked() const { return revoked_; }

 private:
  friend class AuthState;
  StreamRegistration(std::shared_ptr<AuthState> state, std::uint64_t number, rt::Event revoked)
      : state_(std::move(state)), number_(number), revoked_(std::move(revoked)) {}

  std::shared_ptr<AuthState> state_;
  std::uint64_t number_;
  rt::Event revoked_;
};

class AuthState : public std::enable_shared_from_this<AuthState> {
 public:
  struct Bootstrapped {
    std::shared_ptr<AuthState> state;
    std::string first_code;
  };
  // The state with a first pairing code issued now. Only the admin token's
  // digest is kept.
  static Bootstrapped bootstrap(const AuthOptions& options, bool auth_required, std::string_view admin_token);

  // Who calls, in this order: the ticket, when given (used up whatever the
  // outcome; a failure is remembered and the request may still succeed
  // below); the first Authorization header, which alone decides when
  // present (scheme "bearer" in any case, a space, the token); the session
  // cookie; else the remembered ticket failure or `unauthenticated`.
  std::expected<Principal, AuthError> authenticate(const http::Fields& headers,
                                                   const std::optional<std::string>& ticket);

  auth::PairOutcome attempt_code(std::string_view typed);

  struct Rotated {
    std::string code;
    std::optional<std::uint64_t> expires_at_ms;
  };
  // A new pairing code (failures and lockout cleared) and its expiry.
  Rotated rotate_code();
  std::optional<std::string> current_code() const;

  struct Issued {
    auth::User user;
    auth::IssuedSession session;
  };
  Issued issue_session(const std::optional<std::string>& label);
  auth::IssuedTicket issue_ticket(const Principal& principal);
  std::vector<auth::Session> list_sessions() const;
  std::vector<auth::User> list_users() const;

  // Registers an open event stream of `session_id`; its revoked() event
  // wakes waiters on `ex`.
  StreamRegistration register_stream(std::string session_id, const boost::asio::any_io_executor& ex);
  // Removes the session and ends every stream registered under it (even
  // when the session no longer existed). True when it existed.
  bool revoke(std::string_view session_id);

  // Whether `presented` is the admin token (digests compared in constant
  // time).
  bool is_admin_token(std::string_view presented) const;

  bool auth_required() const { return auth_required_; }
  bool cookie_secure() const { return options_.cookie_secure; }
  std::uint64_t session_ttl_secs() const { return options_.session_ttl.count(); }
  // The number of registered streams (for tests and diagnostics).
  std::size_t open_streams() const;

  AuthState(const AuthOptions& options, bool auth_required, std::string_view admin_token);

 private:
  friend class StreamRegistration;
  void release_stream(std::uint64_t number);

  struct OpenStream {
    std::string session_id;
    rt::Event revoked;
  };

  const AuthOptions options_;
  const bool auth_required_;
  const std::string admin_digest_;

  mutable std::mutex pairing_mu_;
  auth::PairingGuard guard_;
  mutable std::mutex sessions_mu_;
  auth::Sessions sessions_;
  mutable std::mutex users_mu_;
  auth::Users users_;
  mutable std::mutex tickets_mu_;
  auth::Tickets tickets_;
  mutable std::mutex streams_mu_;
  std::map<std::uint64_t, OpenStream> streams_;
  std::atomic<std::uint64_t> next_stream_{1};
};

}  // namespace jov::server::auth
