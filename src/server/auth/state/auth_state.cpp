/*
 * Implements the in-memory tables of users, sessions and stream tickets, the cookie and error
 * helpers, and the shared AuthState that joins them with the pairing guard. Each secret comes from
 * random_secret, goes to the client once, and is stored only as its digest in a DigestMap, so
 * every lookup digests the presented text first. Sessions keeps three indexes (id, bearer digest,
 * cookie digest) that create and revoke change together. AuthState guards each table with its own
 * mutex and reads the clocks. authenticate tries the ticket, then the Authorization header, then
 * the cookie, while revoke wakes each event stream registered under the session.
 */
#include "server/auth/state/auth_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/secrets.h"
#include "base/text.h"
#include "base/uuid.h"
#include "http/extract.h"
#include "rt/time.h"

namespace jov::server::auth {
namespace {

// Clamps at the maximum instead of wrapping: with a = max - 10 and b = 20 the result is max, so an
// overflowing lifetime gives a session that never expires rather than one already past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::string random_secret(std::string_view prefix) {
  return fmt::format("{}{}", prefix, base::base64url_nopad(base::random_bytes(32)));
}

std::string digest(std::string_view text) { return base::sha256(text); }

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A wall clock set before the epoch yields 0 instead of a negative count cast to a huge unsigned
  // value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::size_t DigestHash::operator()(const std::string& d) const noexcept {
  // Digests are uniformly distributed: their first bytes are a good hash.
  std::size_t h = 0;
  // Copies at most sizeof(size_t) leading bytes; a shorter string leaves the rest zero, and an
  // empty one hashes to 0. Equal strings always hash alike, as DigestEq requires.
  std::memcpy(&h, d.data(), std::min(sizeof h, d.size()));
  return h;
}

bool DigestEq::operator()(const std::string& a, const std::string& b) const noexcept {
  return base::constant_time_equal(a, b);
}

User Users::resolve(const std::optional<std::string>& label) {
  // A blank or absent label consumes the next counter value: the first gives "user-1", the next
  // "user-2".
  std::string name = label ? base::trim_unicode(*label) : std::string();
  if (name.empty()) name = fmt::format("user-{}", ++anonymous_);
  // Any name already present, including a generated "user-{n}" that someone also typed, returns
  // the existing user and makes no new one.
  auto found = by_label_.find(name);
  if (found != by_label_.end()) return found->second;
  User user{fmt::format("usr_{}", base::uuid_v4()), name};
  by_label_.emplace(std::move(name), user);
  return user;
}

std::vector<User> Users::all() const {
  std::vector<User> out;
  out.reserve(by_label_.size());
  // std::map iteration gives the labels in byte order.
  for (const auto& [label, user] : by_label_) out.push_back(user);
  return out;
}

IssuedSession Sessions::create(const User& user, std::uint64_t lifetime_secs, std::uint64_t now) {
  IssuedSession issued;
  issued.session =
      Session{fmt::format("sess_{}", base::uuid_v4()), user.id, user.label, now, saturating_add(now, lifetime_secs)};
  issued.bearer_token = random_secret(kBearerPrefix);
  issued.cookie_value = random_secret(kCookiePrefix);
  issued.cookie_max_age = lifetime_secs;

  // The entry keeps both digests so revoke can erase them from bearer_ and cookie_; serial breaks
  // ties in list().
  Entry entry{issued.session, digest(issued.bearer_token), digest(issued.cookie_value), next_serial_++};
  // The two digest indexes read entry's keys before entry is moved into by_id_ below, so this
  // order must stay.
  bearer_.emplace(entry.bearer_key, issued.session.id);
  cookie_.emplace(entry.cookie_key, issued.session.id);
  by_id_.emplace(issued.session.id, std::move(entry));
  return issued;
}

std::optional<Session> Sessions::live(const std::string* id, std::uint64_t now) const {
  if (id == nullptr) return std::nullopt;
  auto found = by_id_.find(*id);
  // A session is live only while now < expires_at: created at 100 with lifetime 60, it is found at
  // 159 and not at 160.
  if (found == by_id_.end() || now >= found->second.session.expires_at) return std::nullopt;
  return found->second.session;
}

std::optional<Session> Sessions::by_id(std::string_view id, std::uint64_t now) const {
  const std::string key(id);
  return live(&key, now);
}

std::optional<Session> Sessions::by_bearer(std::string_view token, std::uint64_t now) const {
  auto found = bearer_.find(digest(token));
  // An unknown digest passes nullptr, which live() turns into nullopt.
  return live(found == bearer_.end() ? nullptr : &found->second, now);
}

std::optional<Session> Sessions::by_cookie(std::string_view value, std::uint64_t now) const {
  auto found = cookie_.find(digest(value));
  return live(found == cookie_.end() ? nullptr : &found->second, now);
}

std::vector<Session> Sessions::list(std::uint64_t now) const {
  std::vector<const Entry*> entries;
  for (const auto& [id, entry] : by_id_) {
    // Uses the same boundary as live(), so a session is listed exactly when a lookup would find
    // it.
    if (entry.session.expires_at > now) entries.push_back(&entry);
  }
  // serial grows with each create, so two sessions created in the same second keep their creation
  // order.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
    if (a->session.created_at != b->session.created_at) return a->session.created_at < b->session.created_at;
    return a->serial < b->serial;
  });
  std::vector<Session> out;
  out.reserve(entries.size());
  for (const Entry* e : entries) out.push_back(e->session);
  return out;
}

bool Sessions::revoke(std::string_view id) {
  // Ignores expiry; this is the only way an expired entry leaves the three maps.
  auto found = by_id_.find(std::string(id));
  if (found == by_id_.end()) return false;
  bearer_.erase(found->second.bearer_key);
  cookie_.erase(found->second.cookie_key);
  by_id_.erase(found);
  return true;
}

IssuedTicket Tickets::issue(std::string session_id, std::string user_id, std::uint64_t lifetime_secs,
                            Clock::time_point now) {
  // Each issue drops every ticket whose expiry is not later than now, so tickets never presented
  // do not pile up.
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires <= now; });
  IssuedTicket issued{random_secret(kTicketPrefix), lifetime_secs};
  const Clock::time_point expires = rt::saturating_add(now, config::to_duration(config::Seconds{lifetime_secs}));
  tickets_.emplace(digest(issued.text), Ticket{std::move(session_id), std::move(user_id), expires});
  return issued;
}

std::expected<Ticket, TicketFailure> Tickets::consume(std::string_view text, Clock::time_point now) {
  auto found = tickets_.find(digest(text));
  if (found == tickets_.end()) return std::unexpected(TicketFailure::unknown);
  // The ticket is erased before the expiry check, so a second presentation of an expired ticket
  // reports unknown rather than expired.
  Ticket ticket = std::move(found->second);
  tickets_.erase(found);
  if (ticket.expires <= now) return std::unexpected(TicketFailure::expired);
  return ticket;
}

}  // namespace jov::server::auth

namespace jov::server::auth {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

Principal principal_of(const auth::Session& s, Via via) {
  return Principal{s.id, s.user_id, s.user_label, s.created_at, s.expires_at, via};
}

AuthError invalid(std::string reason) { return AuthError{AuthError::Kind::invalid_credential, std::move(reason)}; }

}  // namespace

std::string new_admin_token() { return auth::random_secret(auth::kAdminPrefix); }

std::optional<std::string> cookie_value(const http::Fields& headers, std::string_view name) {
  auto header = headers.find(http::Field::cookie);
  if (header == headers.end()) return std::nullopt;
  std::string_view value(header->value().data(), header->value().size());
  // Any byte outside visible ASCII rejects the whole header, not just one cookie.
  if (!http::is_visible_ascii(value)) return std::nullopt;
  // Splits on ';', skips pieces without '=', and returns the first piece whose trimmed name
  // matches: "a=1; jov_session = \"x\"" yields x.
  while (true) {
    const std::size_t semi = value.find(';');
    std::string_view piece = trim_ascii(value.substr(0, semi));
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (trim_ascii(piece.substr(0, eq)) == name) {
        std::string_view v = trim_ascii(piece.substr(eq + 1));
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return std::string(v);
      }
    }
    if (semi == std::string_view::npos) return std::nullopt;
    value.remove_prefix(semi + 1);
  }
}

std::string set_cookie_header(std::string_view value, std::uint64_t max_age, bool secure) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age={}{}", kSessionCookie, value, max_age,
                     secure ? "; Secure" : "");
}

std::string_view label(Via via) {
  switch (via) {
    case Via::bearer:
      return "bearer";
    case Via::cookie:
      return "cookie";
    case Via::ticket:
      // The ticket case breaks out so the function returns after the switch; an out-of-range value
      // also maps to "ticket".
      break;
  }
  return "ticket";
}

std::string AuthError::code() const {
  switch (kind) {
    case Kind::unauthenticated:
      return "unauthenticated";
    case Kind::invalid_credential:
      return reason;
    case Kind::ticket_invalid:
      return "ticket_invalid";
    case Kind::ticket_expired:
      return "ticket_expired";
    case Kind::session_gone:
      // session_gone, like any out-of-range kind, falls through to the return after the switch.
      break;
  }
  return "session_gone";
}

std::string AuthError::message() const {
  switch (kind) {
    case Kind::unauthenticated:
      return "authentication required: send 'Authorization: Bearer <token>', the session cookie, or (for "
             "/api/events) ?ticket=<stream-ticket>";
    case Kind::invalid_credential:
      return fmt::format("invalid credential ({})", reason);
    case Kind::ticket_invalid:
      return "stream ticket is unknown or already used (tickets are single-use)";
    case Kind::ticket_expired:
      return "stream ticket expired; request a new one from POST /api/auth/stream-ticket";
    case Kind::session_gone:
      break;
  }
  return "session no longer exists (revoked or expired)";
}

StreamRegistration::StreamRegistration(StreamRegistration&& other) noexcept
    : state_(std::move(other.state_)), number_(other.number_), revoked_(other.revoked_) {}

StreamRegistration::~StreamRegistration() {
  if (state_) state_->release_stream(number_);
}

namespace {

auth::GuardSettings guard_settings(const AuthOptions& o) {
  auth::GuardSettings s;
  s.max_failures = o.max_pair_attempts;
  s.lockout = config::to_duration(o.lockout);
  // A missing or zero pair_ttl clears code_ttl, so codes never expire.
  if (o.pair_ttl && o.pair_ttl->count() > 0) {
    s.code_ttl = config::to_duration(*o.pair_ttl);
  } else {
    s.code_ttl.reset();
  }
  return s;
}

}  // namespace

AuthState::AuthState(const AuthOptions& options, bool auth_required, std::string_view admin_token)
    : options_(options),
      auth_required_(auth_required),
      admin_digest_(auth::digest(admin_token)),
      guard_(guard_settings(options), auth::Clock::now()) {}

AuthState::Bootstrapped AuthState::bootstrap(const AuthOptions& options, bool auth_required,
                                             std::string_view admin_token) {
  auto state = std::make_shared<AuthState>(options, auth_required, admin_token);
  // first_code is empty when the guard holds no current code.
  std::string first = state->current_code().value_or(std::string());
  return Bootstrapped{std::move(state), std::move(first)};
}

std::expected<Principal, AuthError> AuthState::authenticate(const http::Fields& headers,
                                                            const std::optional<std::string>& ticket) {
  std::optional<AuthError> ticket_failure;
  if (ticket) {
    // The tickets lock is held while the sessions lock is taken below; this is the only nesting of
    // AuthState's mutexes.
    std::lock_guard tickets_lock(tickets_mu_);
    auto taken = tickets_.consume(*ticket, auth::Clock::now());
    if (taken) {
      std::lock_guard sessions_lock(sessions_mu_);
      // A valid ticket whose session has since been revoked or has expired gives session_gone.
      if (auto s = sessions_.by_id(taken->session_id, auth::now_secs())) return principal_of(*s, Via::ticket);
      ticket_failure = AuthError{AuthError::Kind::session_gone, {}};
    } else if (taken.error() == auth::TicketFailure::expired) {
      ticket_failure = AuthError{AuthError::Kind::ticket_expired, {}};
    } else {
      ticket_failure = AuthError{AuthError::Kind::ticket_invalid, {}};
    }
  }

  // Only the first Authorization header is read; once present it decides alone, so a failing
  // header is returned even if the cookie or ticket would succeed.
  if (auto header = headers.find(http::Field::authorization); header != headers.end()) {
    std::string_view value(header->value().data(), header->value().size());
    if (!http::is_visible_ascii(value)) return std::unexpected(invalid("malformed_authorization_header"));
    const std::size_t space = value.find(' ');
    const std::string_view scheme = value.substr(0, space);
    // The token is everything after the first space, trimmed: "Bearer   abc " gives "abc". Without
    // a space, or with a blank token, the request falls to unsupported_authorization_scheme.
    const std::string_view token =
        space == std::string_view::npos ? std::string_view() : trim_ascii(value.substr(space + 1));
    // The size check lets only an exact "bearer" in any case through the case-insensitive compare.
    if (scheme.size() == 6 && base::ascii_iequals(scheme, "bearer") && !token.empty()) {
      std::lock_guard lock(sessions_mu_);
      if (auto s = sessions_.by_bearer(token, auth::now_secs())) return principal_of(*s, Via::bearer);
      return std::unexpected(invalid("invalid_bearer_token"));
    }
    return std::unexpected(invalid("unsupported_authorization_scheme"));
  }

  if (auto cookie = cookie_value(headers, kSessionCookie)) {
    std::lock_guard lock(sessions_mu_);
    if (auto s = sessions_.by_cookie(*cookie, auth::now_secs())) return principal_of(*s, Via::cookie);
    return std::unexpected(invalid("invalid_session_cookie"));
  }

  // A ticket failure is reported only when neither a header nor a cookie was sent.
  if (ticket_failure) return std::unexpected(std::move(*ticket_failure));
  return std::unexpected(AuthError{AuthError::Kind::unauthenticated, {}});
}

auth::PairOutcome AuthState::attempt_code(std::string_view typed) {
  std::lock_guard lock(pairing_mu_);
  return guard_.attempt(typed, auth::Clock::now());
}

AuthState::Rotated AuthState::rotate_code() {
  std::lock_guard lock(pairing_mu_);
  const auto now = auth::Clock::now();
  std::string code = guard_.rotate(now);
  // The expiry comes from the guard using both the steady and the wall clock read here.
  return Rotated{std::move(code), guard_.code_expires_at_ms(now, std::chrono::system_clock::now())};
}

std::optional<std::string> AuthState::current_code() const {
  std::lock_guard lock(pairing_mu_);
  return guard_.current_code();
}

AuthState::Issued AuthState::issue_session(const std::optional<std::string>& label) {
  auth::User user;
  {
    std::lock_guard lock(users_mu_);
    user = users_.resolve(label);
  }
  std::lock_guard lock(sessions_mu_);
  auth::IssuedSession issued = sessions_.create(user, options_.session_ttl.count(), auth::now_secs());
  return Issued{std::move(user), std::move(issued)};
}

auth::IssuedTicket AuthState::issue_ticket(const Principal& principal) {
  std::lock_guard lock(tickets_mu_);
  // The ticket records the session id; authenticate later looks that id up, so revoking the
  // session invalidates the ticket's use.
  return tickets_.issue(principal.session_id, principal.user_id, options_.ticket_ttl.count(), auth::Clock::now());
}

std::vector<auth::Session> AuthState::list_sessions() const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.list(auth::now_secs());
}

std::vector<auth::User> AuthState::list_users() const {
  std::lock_guard lock(users_mu_);
  return users_.all();
}

StreamRegistration AuthState::register_stream(std::string session_id, const boost::asio::any_io_executor& ex) {
  rt::Event revoked(ex);
  // Stream numbers come from an atomic counter starting at 1, so they are distinct without holding
  // streams_mu_.
  const std::uint64_t number = next_stream_.fetch_add(1);
  {
    std::lock_guard lock(streams_mu_);
    streams_.emplace(number, OpenStream{std::move(session_id), revoked});
  }
  // shared_from_this requires the AuthState to be owned by a shared_ptr, as bootstrap does;
  // otherwise it throws std::bad_weak_ptr.
  return StreamRegistration(shared_from_this(), number, std::move(revoked));
}

void AuthState::release_stream(std::uint64_t number) {
  std::lock_guard lock(streams_mu_);
  streams_.erase(number);
}

std::size_t AuthState::open_streams() const {
  std::lock_guard lock(streams_mu_);
  return streams_.size();
}

bool AuthState::revoke(std::string_view session_id) {
  bool removed = false;
  {
    std::lock_guard lock(sessions_mu_);
    removed = sessions_.revoke(session_id);
  }
  // Matching streams are removed even when no session was removed.
  std::vector<rt::Event> ended;
  {
    std::lock_guard lock(streams_mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->second.session_id == session_id) {
        ended.push_back(std::move(it->second.revoked));
        // Their entries are erased here, so a later StreamRegistration destructor's release_stream
        // finds nothing to erase.
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The events are set only after streams_mu_ is released, so woken waiters can end their streams
  // and take that mutex again.
  for (const rt::Event& e : ended) e.set();
  return removed;
}

bool AuthState::is_admin_token(std::string_view presented) const {
  // The presented token is digested and compared with the stored digest; the plain admin token is
  // never kept.
  return base::constant_time_equal(auth::digest(presented), admin_digest_);
}

}  // namespace jov::server::auth
