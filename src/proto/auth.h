// The bodies of pairing, stream tickets and errors.
//
// `PairRequest` is read only: {"code" (required), "user_label" (optional;
// absent or null is unset)}; the array form may stop after the code ("struct
// PairRequest with 2 elements").
//
// The answers are written only, compact, keys in declaration order with "v"
// first, every key always written unless noted:
//   PairResponse         {"v","server_id","user_id","user_label","session_id",
//                         "bearer_token","session_expires_at_ms"}
//   StreamTicketResponse {"v","ticket","expires_at_ms","ttl_secs","user_id",
//                         "session_id","events_path"}
//   ApiError             {"v","error","message","retry_after_secs"}
//                         ("retry_after_secs" left out when unset)
//   WhoamiResponse       {"v","user_id","user_label","session_id",
//                         "session_expires_at_ms","via"}
//   LogoutResponse       {"v","revoked","session_id"}
//   SessionsResponse     {"v","count","sessions":[{"id","user_id","user_label",
//                         "created_at","expires_at","self"}],
//                         "users":[{"id","label"}]}
//   RotatedCodeResponse  {"v","code","expires_at_ms","attempts_reset",
//                         "server_id"} ("expires_at_ms" null when unset)
// A record's "v" starts as `kWireVersion`.
//
// `PairResponse` carries the session's bearer token: it is meant for the
// client that paired and nowhere else (never log it).
//
// Plain values: safe to copy and move between threads. Reading fails only
// with the reader's texts; writing cannot fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/write.h"
#include "proto/ids.h"
#include "proto/version.h"

namespace jov::proto::auth {

// The body of the pairing route.
struct PairRequest {
  std::string code;  // the pairing code as the person typed it
  std::optional<std::string> user_label;

  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

bool read_json(json::Reader& r, json::Value& v, PairRequest& out);

// The answer of a successful pairing.
struct PairResponse {
  std::uint32_t v = kWireVersion;
  ids::ServerId server_id;
  ids::UserId user_id;
  std::string user_label;
  std::string session_id;
  std::string bearer_token;
  std::uint64_t session_expires_at_ms = 0;
};

void write_json(json::Writer& w, const PairResponse& x);

// The route a stream ticket opens.
inline constexpr std::string_view kEventsPath = "/api/events";

// The answer that grants a single-use event-stream ticket.
struct StreamTicketResponse {
  std::uint32_t v = kWireVersion;
  std::string ticket;
  std::uint64_t expires_at_ms = 0;
  std::uint32_t ttl_secs = 0;
  ids::UserId user_id;  // the user the ticket acts for
  std::string session_id;
  std::string events_path = std::string(kEventsPath);

  static StreamTicketResponse create(std::string ticket, std::uint64_t expires_at_ms, std::uint32_t ttl_secs,
                                     ids::UserId user_id, std::string session_id);
};

void write_json(json::Writer& w, const StreamTicketResponse& x);

// The body of every error answer.
struct ApiError {
  std::uint32_t v = kWireVersion;
  std::string error;                              // snake_case code: "bad_request", "protocol_mismatch", ...
  std::string message;                            // for people
  std::optional<std::uint32_t> retry_after_secs;  // only where the client is told to wait

  // The code and the message, no retry time.
  static ApiError create(std::string_view code, std::string_view message);
};

void write_json(json::Writer& w, const ApiError& x);

// Who the caller is, and through which credential.
struct WhoamiResponse {
  std::uint32_t v = kWireVersion;
  std::string user_id;
  std::string user_label;
  std::string session_id;
  std::uint64_t session_expires_at_ms = 0;
  std::string via;  // "bearer", "cookie", "ticket", ...
};

void write_json(json::Writer& w, const WhoamiResponse& x);

// The answer of a logout: whether the caller's session was still there.
struct LogoutResponse {
  std::uint32_t v = kWireVersion;
  bool revoked = false;
  std::string session_id;
};

void write_json(json::Writer& w, const LogoutResponse& x);

// One live session in the session list (times in seconds since the epoch).
struct SessionEntry {
  std::string id;
  std::string user_id;
  std::string user_label;
  std::uint64_t created_at = 0;
  std::uint64_t expires_at = 0;
  bool self = false;  // the caller's own session
};

void write_json(json::Writer& w, const SessionEntry& x);

// One person who has paired.
struct UserEntry {
  std::string id;
  std::string label;
};

void write_json(json::Writer& w, const UserEntry& x);

// The live sessions and everyone who has paired.
struct SessionsResponse {
  std::uint32_t v = kWireVersion;
  std::uint64_t count = 0;  // the number of `sessions`
  std::vector<SessionEntry> sessions;
  std::vector<UserEntry> users;
};

void write_json(json::Writer& w, const SessionsResponse& x);

// The answer of the local pairing-code rotation.
struct RotatedCodeResponse {
  std::uint32_t v = kWireVersion;
  std::string code;
  std::optional<std::uint64_t> expires_at_ms{};  // null: the code does not expire
  bool attempts_reset = true;
  ids::ServerId server_id;
};

void write_json(json::Writer& w, const RotatedCodeResponse& x);

}  // namespace jov::proto::auth
