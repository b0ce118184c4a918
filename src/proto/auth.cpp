#include "proto/auth.h"

#include "json/shape.h"
#include "proto/emit.h"

namespace jov::proto::auth {

namespace {

constexpr json::Field<PairRequest> kPairRequestFields[] = {
    json::required<&PairRequest::code>("code"),
    json::optional<&PairRequest::user_label>("user_label").leavable(),
};
constexpr json::Shape<PairRequest> kPairRequest{"struct PairRequest", kPairRequestFields};

}  // namespace

bool read_json(json::Reader& r, json::Value& v, PairRequest& out) { return json::read_record(r, v, out, kPairRequest); }

void write_json(json::Writer& w, const PairResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "server_id", x.server_id);
  emit::field(w, "user_id", x.user_id);
  emit::field(w, "user_label", x.user_label);
  emit::field(w, "session_id", x.session_id);
  emit::field(w, "bearer_token", x.bearer_token);
  emit::field(w, "session_expires_at_ms", x.session_expires_at_ms);
  w.end_object();
}

StreamTicketResponse StreamTicketResponse::create(std::string ticket, std::uint64_t expires_at_ms,
                                                  std::uint32_t ttl_secs, ids::UserId user_id,
                                                  std::string session_id) {
  StreamTicketResponse x;
  x.ticket = std::move(ticket);
  x.expires_at_ms = expires_at_ms;
  x.ttl_secs = ttl_secs;
  x.user_id = std::move(user_id);
  x.session_id = std::move(session_id);
  return x;
}

void write_json(json::Writer& w, const StreamTicketResponse& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "ticket", x.ticket);
  emit::field(w, "expires_at_ms", x.expires_at_ms);
  emit::field(w, "ttl_secs", x.ttl_secs);
  emit::field(w, "user_id", x.user_id);
  emit::field(w, "session_id", x.session_id);
  emit::field(w, "events_path", x.events_path);
  w.end_object();
}

ApiError ApiError::create(std::string_view code, std::string_view message) {
  ApiError x;
  x.error = std::string(code);
  x.message = std::string(message);
  return x;
}

void write_json(json::Writer& w, const ApiError& x) {
  w.begin_object();
  emit::field(w, "v", x.v);
  emit::field(w, "error", x.error);
  emit::field(w, "message", x.message);
  emit::field_if_set(w, "retry_after_secs", x.retry_after_secs);
  w.end_object();
}

}  // namespace jov::proto::auth
