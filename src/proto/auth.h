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

}  // namespace jov::proto::auth
