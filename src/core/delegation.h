// The records of delegations: pieces of work handed to an agent by a person,
// a routine or another agent. Delegations form trees; a child is asked for
// by the running turn of its parent, and the first of a tree is its root.
//
// `Delegation` travels as one JSON object with all eighteen keys in
// declaration order, none left out, an unset optional as null:
//   {"id","root_id","parent_id","depth","origin","requester","assignee",
//    "mode","reply","status","brief","done_when","result","budgets","auth",
//    "created_at_ms","updated_at_ms","version"}
// The same writer serves the store's document, the HTTP answers and the
// "delegation_updated" event (which writes the fields after its "type").
// Reading (the store's load) requires every key but parent_id, done_when,
// result and auth; the array form needs all eighteen elements.
//
// The rules that admit delegations and change their state live with the
// delegation ledger, not here.
//
// Plain values: safe to copy and move between threads. Nothing here fails
// except reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"
#include "core/origin.h"
#include "core/refs.h"
#include "json/read.h"
#include "json/write.h"

namespace jov::core {

// Limits of a delegation's texts, in Unicode characters, and of a tree's
// depth (a root has depth 0).
inline constexpr std::size_t kDelegationBriefMaxChars = 4000;
inline constexpr std::size_t kDelegationDoneWhenMaxChars = 1000;
inline constexpr std::size_t kDelegationResultMaxChars = 12000;
inline constexpr std::uint32_t kDelegationMaxDepth = 4;

// "notify" asks for no answer; "work" and "consult" are treated alike.
enum class DelegationMode : std::uint8_t { work, consult, notify };
// How the result returns: "resume" wakes the requester with it, "poll" hands
// back no requester, "none" expects no answer.
enum class DelegationReply : std::uint8_t { resume, poll, none };
// In this order: a delegation is open up to and including `resume`, closed
// once completed, failed or cancelled.
enum class DelegationStatus : std::uint8_t {
  queued,
  running,
  needs_input,
  waiting,
  resume,
  completed,
  failed,
  cancelled
};

// The JSON names: "work", "resume", "needs_input" and so on.
std::string_view name(DelegationMode m);
std::string_view name(DelegationReply r);
std::string_view name(DelegationStatus s);

// Whether the status is one of the open ones (`queued` to `resume`).
bool is_open(DelegationStatus s);

bool read_json(json::Reader& r, json::Value& v, DelegationMode& out);
void write_json(json::Writer& w, DelegationMode m);
bool read_json(json::Reader& r, json::Value& v, DelegationReply& out);
void write_json(json::Writer& w, DelegationReply x);
bool read_json(json::Reader& r, json::Value& v, DelegationStatus& out);
void write_json(json::Writer& w, DelegationStatus s);

// The counters of one delegation tree. The root's count; a child keeps a
// copy of the root's as they stood when it was admitted.
// JSON {"since_ms","requests","executions","wakes"}, all required.
struct DelegationBudgets {
  std::uint64_t since_ms = 0;    // the root's creation instant
  std::uint32_t requests = 0;    // children admitted in the tree
  std::uint32_t executions = 0;  // delegations of the tree completed
  std::uint32_t wakes = 0;       // wakes of requesters recorded for the tree

  friend bool operator==(const DelegationBudgets&, const DelegationBudgets&) = default;
};

bool read_json(json::Reader& r, json::Value& v, DelegationBudgets& out);
void write_json(json::Writer& w, const DelegationBudgets& x);

// A capability reference: a text, written as a JSON string.
struct CapabilityRef {
  std::string text;

  friend bool operator==(const CapabilityRef&, const CapabilityRef&) = default;
  friend bool read_json(json::Reader& r, json::Value& v, CapabilityRef& out) { return json::read_json(r, v, out.text); }
  friend void write_json(json::Writer& w, const CapabilityRef& c) { w.string(c.text); }
};

// A default-constructed delegation is a fresh root: its own id as root,
// depth 0, the fallback origin (outside, "unknown"), the person "unknown" of
// this server as requester, mode work, reply resume, status queued,
// version 1.
struct Delegation {
  DelegationId id;
  DelegationId root_id = id;
  std::optional<DelegationId> parent_id;
  std::uint32_t depth = 0;
  Origin origin;
  Requester requester = Requester::user(UserRef{std::nullopt, UserId("unknown")});
  Assignee assignee;
  DelegationMode mode = DelegationMode::work;
  DelegationReply reply = DelegationReply::resume;
  DelegationStatus status = DelegationStatus::queued;
  std::string brief;
  std::optional<std::string> done_when;
  // The result, failure reason or cancellation reason, once closed.
  std::optional<std::string> result;
  DelegationBudgets budgets;
  std::optional<CapabilityRef> auth;
  std::uint64_t created_at_ms = 0;
  // The last change of status or result.
  std::uint64_t updated_at_ms = 0;
  std::uint32_t version = 1;

  friend bool operator==(const Delegation&, const Delegation&) = default;
};

bool read_json(json::Reader& r, json::Value& v, Delegation& out);
void write_json(json::Writer& w, const Delegation& x);
// The eighteen keys without the braces, for an event that writes them after
// its own tag.
void write_json_fields(json::Writer& w, const Delegation& x);

// One entry of the delegation history. `seq` is the number of entries held
// before it plus one, and the entry's key in the store.
struct DelegationEvent {
  DelegationId delegation_id;
  std::string kind;
  std::optional<std::string> detail;
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;

  friend bool operator==(const DelegationEvent&, const DelegationEvent&) = default;
};

// How long a person's stop of agents counts.
inline constexpr std::uint64_t kStopMemoryLifetimeMs = 86'400'000;

// A person's stop of agents for one request.
struct StopMemory {
  std::string key;                  // the normalised request key
  std::vector<std::string> agents;  // agent names
  std::uint64_t at_ms = 0;          // when the person stopped them

  friend bool operator==(const StopMemory&, const StopMemory&) = default;
};

// A request to admit, as the management command carries it. An absent mode
// means "work" and an absent reply "resume"; admission applies them.
struct DelegationRequest {
  std::optional<DelegationId> id;
  std::optional<DelegationId> parent_id;
  std::optional<Origin> origin;
  std::optional<Requester> requester;
  Assignee assignee;
  std::optional<DelegationMode> mode;
  std::optional<DelegationReply> reply;
  std::string brief;
  std::optional<std::string> done_when;

  friend bool operator==(const DelegationRequest&, const DelegationRequest&) = default;
};

}  // namespace jov::core
