/*
 * Binds each auth record to a constant table of field descriptors and a named shape, and routes
 * the one read and all writes through json::read_record and json::write_record with those shapes.
 * Only PairRequest has a read table; every other table uses json::written entries and backs
 * nothing but a write_json overload. Each table lists its keys in the struct's member order, "v"
 * first, so the struct and the output agree. The tables are constexpr in an anonymous namespace,
 * built at compile time and visible only here.
 */
#include "proto/auth.h"

#include "json/shape.h"

namespace jov::proto::auth {

namespace {

// "code" must be present; user_label is the last entry and the only one marked leavable.
constexpr json::Field<PairRequest> kPairRequestFields[] = {
    json::required<&PairRequest::code>("code"),
    json::optional<&PairRequest::user_label>("user_label").leavable(),
};
// The quoted string is the shape's name, held with the field table and passed to json::read_record
// below.
constexpr json::Shape<PairRequest> kPairRequest{"struct PairRequest", kPairRequestFields};

// Responses are written, never read.
constexpr json::Field<PairResponse> kPairResponseFields[] = {
    json::written<&PairResponse::v>("v"),
    json::written<&PairResponse::server_id>("server_id"),
    json::written<&PairResponse::user_id>("user_id"),
    json::written<&PairResponse::user_label>("user_label"),
    json::written<&PairResponse::session_id>("session_id"),
    json::written<&PairResponse::bearer_token>("bearer_token"),
    json::written<&PairResponse::session_expires_at_ms>("session_expires_at_ms"),
};
constexpr json::Shape<PairResponse> kPairResponse{"struct PairResponse", kPairResponseFields};

constexpr json::Field<StreamTicketResponse> kStreamTicketResponseFields[] = {
    json::written<&StreamTicketResponse::v>("v"),
    json::written<&StreamTicketResponse::ticket>("ticket"),
    json::written<&StreamTicketResponse::expires_at_ms>("expires_at_ms"),
    json::written<&StreamTicketResponse::ttl_secs>("ttl_secs"),
    json::written<&StreamTicketResponse::user_id>("user_id"),
    json::written<&StreamTicketResponse::session_id>("session_id"),
    json::written<&StreamTicketResponse::events_path>("events_path"),
};
constexpr json::Shape<StreamTicketResponse> kStreamTicketResponse{"struct StreamTicketResponse",
                                                                  kStreamTicketResponseFields};

// Of the four keys only retry_after_secs carries an Emit rule, omit_when_unset, so an ApiError
// built by create, which leaves it empty, is written with no such key at all.
constexpr json::Field<ApiError> kApiErrorFields[] = {
    json::written<&ApiError::v>("v"),
    json::written<&ApiError::error>("error"),
    json::written<&ApiError::message>("message"),
    json::written<&ApiError::retry_after_secs>("retry_after_secs", json::Emit::omit_when_unset),
};
constexpr json::Shape<ApiError> kApiError{"struct ApiError", kApiErrorFields};

constexpr json::Field<WhoamiResponse> kWhoamiResponseFields[] = {
    json::written<&WhoamiResponse::v>("v"),
    json::written<&WhoamiResponse::user_id>("user_id"),
    json::written<&WhoamiResponse::user_label>("user_label"),
    json::written<&WhoamiResponse::session_id>("session_id"),
    json::written<&WhoamiResponse::session_expires_at_ms>("session_expires_at_ms"),
    json::written<&WhoamiResponse::via>("via"),
};
constexpr json::Shape<WhoamiResponse> kWhoamiResponse{"struct WhoamiResponse", kWhoamiResponseFields};

constexpr json::Field<LogoutResponse> kLogoutResponseFields[] = {
    json::written<&LogoutResponse::v>("v"),
    json::written<&LogoutResponse::revoked>("revoked"),
    json::written<&LogoutResponse::session_id>("session_id"),
};
constexpr json::Shape<LogoutResponse> kLogoutResponse{"struct LogoutResponse", kLogoutResponseFields};

constexpr json::Field<SessionEntry> kSessionEntryFields[] = {
    json::written<&SessionEntry::id>("id"),
    json::written<&SessionEntry::user_id>("user_id"),
    json::written<&SessionEntry::user_label>("user_label"),
    json::written<&SessionEntry::created_at>("created_at"),
    json::written<&SessionEntry::expires_at>("expires_at"),
    json::written<&SessionEntry::self>("self"),
};
constexpr json::Shape<SessionEntry> kSessionEntry{"struct SessionEntry", kSessionEntryFields};

constexpr json::Field<UserEntry> kUserEntryFields[] = {
    json::written<&UserEntry::id>("id"),
    json::written<&UserEntry::label>("label"),
};
constexpr json::Shape<UserEntry> kUserEntry{"struct UserEntry", kUserEntryFields};

// sessions and users are vectors, written through json's vector overload, which reaches the
// SessionEntry and UserEntry writers below by argument-dependent lookup; count is written as
// stored, and nothing here ties it to sessions.size().
constexpr json::Field<SessionsResponse> kSessionsResponseFields[] = {
    json::written<&SessionsResponse::v>("v"),
    json::written<&SessionsResponse::count>("count"),
    json::written<&SessionsResponse::sessions>("sessions"),
    json::written<&SessionsResponse::users>("users"),
};
constexpr json::Shape<SessionsResponse> kSessionsResponse{"struct SessionsResponse", kSessionsResponseFields};

// expires_at_ms uses null_when_unset, unlike ApiError's optional: the key stays and carries null,
// which for this record means the code does not expire.
constexpr json::Field<RotatedCodeResponse> kRotatedCodeResponseFields[] = {
    json::written<&RotatedCodeResponse::v>("v"),
    json::written<&RotatedCodeResponse::code>("code"),
    json::written<&RotatedCodeResponse::expires_at_ms>("expires_at_ms", json::Emit::null_when_unset),
    json::written<&RotatedCodeResponse::attempts_reset>("attempts_reset"),
    json::written<&RotatedCodeResponse::server_id>("server_id"),
};
constexpr json::Shape<RotatedCodeResponse> kRotatedCodeResponse{"struct RotatedCodeResponse",
                                                                kRotatedCodeResponseFields};

}  // namespace

// Takes the value by non-const reference so the reader can move strings out of it instead of
// copying; the result is read_record's.
bool read_json(json::Reader& r, json::Value& v, PairRequest& out) { return json::read_record(r, v, out, kPairRequest); }

// The bearer token is written like any other string field; no rule in the shape leaves it out.
void write_json(json::Writer& w, const PairResponse& x) { json::write_record(w, x, kPairResponse); }

// Moves each argument into place; v and events_path keep their defaults, kWireVersion and
// kEventsPath.
StreamTicketResponse StreamTicketResponse::create(std::string ticket, std::uint64_t expires_at_ms,
                                                  std::uint32_t ttl_secs, ids::UserId user_id, std::string session_id) {
  StreamTicketResponse x;
  x.ticket = std::move(ticket);
  x.expires_at_ms = expires_at_ms;
  x.ttl_secs = ttl_secs;
  x.user_id = std::move(user_id);
  x.session_id = std::move(session_id);
  return x;
}

void write_json(json::Writer& w, const StreamTicketResponse& x) { json::write_record(w, x, kStreamTicketResponse); }

// Copies both views into owned strings, so the arguments need not outlive the result;
// retry_after_secs stays empty.
ApiError ApiError::create(std::string_view code, std::string_view message) {
  ApiError x;
  x.error = std::string(code);
  x.message = std::string(message);
  return x;
}

// Each remaining writer hands its record and its shape to json::write_record.
void write_json(json::Writer& w, const ApiError& x) { json::write_record(w, x, kApiError); }
void write_json(json::Writer& w, const WhoamiResponse& x) { json::write_record(w, x, kWhoamiResponse); }
void write_json(json::Writer& w, const LogoutResponse& x) { json::write_record(w, x, kLogoutResponse); }
void write_json(json::Writer& w, const SessionEntry& x) { json::write_record(w, x, kSessionEntry); }
void write_json(json::Writer& w, const UserEntry& x) { json::write_record(w, x, kUserEntry); }
void write_json(json::Writer& w, const SessionsResponse& x) { json::write_record(w, x, kSessionsResponse); }
void write_json(json::Writer& w, const RotatedCodeResponse& x) { json::write_record(w, x, kRotatedCodeResponse); }

}  // namespace jov::proto::auth
