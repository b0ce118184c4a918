#include "proto/auth.h"

#include "json/shape.h"

namespace jov::proto::auth {

namespace {

constexpr json::Field<PairRequest> kPairRequestFields[] = {
    json::required<&PairRequest::code>("code"),
    json::optional<&PairRequest::user_label>("user_label").leavable(),
};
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

constexpr json::Field<ApiError> kApiErrorFields[] = {
    json::written<&ApiError::v>("v"),
    json::written<&ApiError::error>("error"),
    json::written<&ApiError::message>("message"),
    json::written<&ApiError::retry_after_secs>("retry_after_secs", json::Emit::omit_when_unset),
};
constexpr json::Shape<ApiError> kApiError{"struct ApiError", kApiErrorFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, PairRequest& out) { return json::read_record(r, v, out, kPairRequest); }

void write_json(json::Writer& w, const PairResponse& x) { json::write_record(w, x, kPairResponse); }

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

ApiError ApiError::create(std::string_view code, std::string_view message) {
  ApiError x;
  x.error = std::string(code);
  x.message = std::string(message);
  return x;
}

void write_json(json::Writer& w, const ApiError& x) { json::write_record(w, x, kApiError); }

}  // namespace jov::proto::auth
