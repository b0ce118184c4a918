// The delegation ledger: every delegation the coordinator knows, the history
// of their events and the stops people asked for, with the rules that admit
// new delegations under the tree limits and the operations that move them
// through their statuses.
//
// The ledger reads no clock, file or store: every operation that needs the
// time takes it as `now` (epoch milliseconds). The caller writes the changed
// delegations and the new events through the store and publishes them.
//
// Admission (`admit`) refuses with a `DelegationRefusal` whose `message` is
// written for the agent that asked; most are full sentences. The refused
// request leaves the ledger unchanged, and so does an `existing` answer.
// State changes never refuse: any operation may be applied to a delegation
// in any status, and closing a closed delegation again replaces its result.
//
// Ownership: the ledger owns its records and hands out copies; the lists it
// exposes by reference are valid until the next change of the ledger.
// Thread-safety: a plain value without locks, owned by one task. Nothing
// here throws or fails beyond the refusals of `admit`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/delegation.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/origin.h"
#include "core/refs.h"

namespace jov::core {

// The fixed limits of delegation trees (the text limits and the deepest
// depth are in core/delegation.h).
inline constexpr std::uint32_t kDelegationMaxRequests = 64;    // children admitted per tree
inline constexpr std::uint32_t kDelegationMaxExecutions = 96;  // completions per tree
inline constexpr std::uint32_t kDelegationMaxWakes = 48;       // requester wakes per tree
// A tree whose root has not changed for longer than this takes no children.
inline constexpr std::uint64_t kDelegationNoProgressMs = 14'400'000;
// A requesting turn that has been running for longer than this asks no more.
inline constexpr std::uint64_t kDelegationMaxRunningMs = 86'400'000;

// Why a request was not admitted. Each case carries at most one value: a
// text or a number.
class DelegationRefusal {
 public:
  enum class Kind : std::uint8_t {
    remote,  // text: the reference that names another server
    requester_gone,
    requester_not_running,
    ancestor_cycle,    // text: the assignee's qualified form
    mutual_wait,       // text: the assignee agent
    stopped,           // text: the assignee's qualified form
    depth_limit,       // number: the deepest depth
    request_budget,    // number: the request limit
    execution_budget,  // number: the execution limit
    wake_budget,       // number: the wake limit
    no_progress,       // number: milliseconds
    running_too_long,  // number: milliseconds
    other,             // text: shown unchanged
  };

  static DelegationRefusal remote(std::string reference) { return {Kind::remote, std::move(reference)}; }
  static DelegationRefusal requester_gone() { return {Kind::requester_gone}; }
  static DelegationRefusal requester_not_running() { return {Kind::requester_not_running}; }
  static DelegationRefusal ancestor_cycle(std::string agent) { return {Kind::ancestor_cycle, std::move(agent)}; }
  static DelegationRefusal mutual_wait(std::string agent) { return {Kind::mutual_wait, std::move(agent)}; }
  static DelegationRefusal stopped(std::string agent) { return {Kind::stopped, std::move(agent)}; }
  static DelegationRefusal depth_limit(std::uint32_t depth) { return {Kind::depth_limit, {}, depth}; }
  static DelegationRefusal request_budget(std::uint32_t limit) { return {Kind::request_budget, {}, limit}; }
  static DelegationRefusal execution_budget(std::uint32_t limit) { return {Kind::execution_budget, {}, limit}; }
  static DelegationRefusal wake_budget(std::uint32_t limit) { return {Kind::wake_budget, {}, limit}; }
  static DelegationRefusal no_progress(std::uint64_t ms) { return {Kind::no_progress, {}, ms}; }
  static DelegationRefusal running_too_long(std::uint64_t ms) { return {Kind::running_too_long, {}, ms}; }
  static DelegationRefusal other(std::string text) { return {Kind::other, std::move(text)}; }

  // A remote-target error keeps its own text as `remote`; any other error
  // becomes `other` with its display text.
  static DelegationRefusal from_error(const CoreError& e);

  Kind kind() const { return kind_; }
  // The carried text; empty for the cases that carry none or a number.
  const std::string& text() const { return text_; }
  // The carried number; 0 for the cases that carry none or a text.
  std::uint64_t number() const { return number_; }

  // The case's fixed text, for example "remote target unsupported: {}",
  // "the requesting turn is not running" or "Delegation depth limit reached
  // (4)"; numbers in decimal without separators.
  std::string message() const;

  friend bool operator==(const DelegationRefusal&, const DelegationRefusal&) = default;

 private:
  DelegationRefusal(Kind k, std::string text = {}, std::uint64_t number = 0)
      : kind_(k), text_(std::move(text)), number_(number) {}
  Kind kind_;
  std::string text_;
  std::uint64_t number_;
};

// The success of admission.
struct AdmitOutcome {
  enum class Kind : std::uint8_t {
    admitted,  // a new delegation, already appended to the ledger
    existing,  // one the ledger already held answers the request
  };
  Kind kind = Kind::admitted;
  Delegation delegation;

  friend bool operator==(const AdmitOutcome&, const AdmitOutcome&) = default;
};

// The answer of `complete`: the delegation after the change, and its
// requester when the delegation's reply is `resume` (the one to wake).
struct Completion {
  Delegation delegation;
  std::optional<Requester> requester;

  friend bool operator==(const Completion&, const Completion&) = default;
};

// The normalised request key of a person's words: present only for an
// origin of kind person with a quote that is not blank; the words (split at
// runs of Unicode white space) joined by single spaces, in full Unicode
// lower case. Two requests that differ only in case and spacing share it.
std::optional<std::string> origin_request_key(const Origin& origin);

class DelegationLedger {
 public:
  DelegationLedger() = default;
  // A ledger resumed from stored records, in the order given. The next
  // event's seq is one above the highest seq among `events`.
  DelegationLedger(std::vector<Delegation> delegations, std::vector<DelegationEvent> events,
                   std::vector<StopMemory> stops = {});

  const std::vector<Delegation>& delegations() const { return delegations_; }
  const std::vector<DelegationEvent>& events() const { return events_; }
  const std::vector<StopMemory>& stops() const { return stops_; }

  // A copy of the first delegation with this id.
  std::optional<Delegation> find(const DelegationId& id) const;

  // Admits `request` at `now`, answers it with a delegation already held,
  // or refuses it. Admission appends the new delegation, counts one request
  // on its tree's root and records its "enqueued" event.
  std::expected<AdmitOutcome, DelegationRefusal> admit(const DelegationRequest& request, std::uint64_t now);

  // Sets the status and `updated_at_ms` of the delegation and records the
  // event (`kind`, no detail); the event is recorded even for an unknown id.
  // Answers the delegation after the change, or none for an unknown id.
  std::optional<Delegation> transition(const DelegationId& id, DelegationStatus status, std::uint64_t now,
                                       std::string_view kind);

  // Appends one event with the next seq.
  void record(const DelegationId& id, std::string kind, std::uint64_t at_ms, std::optional<std::string> detail);

  // Completes the delegation with `result` (clipped), counts one execution
  // on its root and records "completed". None, and nothing recorded, for an
  // unknown id.
  std::optional<Completion> complete(const DelegationId& id, std::string_view result, std::uint64_t now);

  // Fails the delegation with `reason` (clipped in `result`, whole in the
  // event's detail) and records "failed"; the event is recorded even for an
  // unknown id, which answers none.
  std::optional<Delegation> fail(const DelegationId& id, std::string_view reason, std::uint64_t now);

  // Like `fail` with status cancelled and event "cancelled", except that an
  // unknown id records nothing: the id comes from clients, and an event per
  // unknown id would let them grow the history without bound.
  std::optional<Delegation> cancel(const DelegationId& id, std::string_view reason, std::uint64_t now);

  // Counts one wake on the root of the delegation; nothing for an unknown id.
  void record_wake(const DelegationId& id);

  // Copies of the delegation, its parent, the parent's parent..., up to the
  // first record without a parent or whose parent is not held. Empty for an
  // unknown id. A chain of parents that loops (only a damaged store can hold
  // one) ends before any record repeats.
  std::vector<Delegation> lineage(const DelegationId& id) const;
  // The last record of `lineage`, or none.
  std::optional<Delegation> root_of(const DelegationId& id) const;
  // The delegations whose parent is `id`, in ledger order, in any status.
  std::vector<Delegation> children(const DelegationId& id) const;

  // Whether a stop memory has exactly `key`, lists exactly `agent`, was made
  // at or after `since` and is at most the stop lifetime old at `now` (a
  // clock behind the stop counts as no time).
  bool is_stopped(std::string_view key, std::string_view agent, std::uint64_t since, std::uint64_t now) const;

  // The first `max` Unicode characters of `text`, or the whole text when it
  // is not longer; no marker is added and no character is split.
  static std::string clip(std::string_view text, std::size_t max);

 private:
  // The named steps of `admit`, in its order; none changes the ledger.
  // Work that answers (not a notice) never waits in a loop: not back to an
  // agent of the parent's lineage, nor to an agent whose own open, answering
  // delegation outside a team waits on the requesting agent.
  std::expected<void, DelegationRefusal> check_no_wait_loop(const DelegationRequest& request,
                                                            const std::optional<Delegation>& parent) const;
  // The parent's first child with the same brief, mode, assignee agent and
  // destination, in any status.
  std::optional<Delegation> same_request_child(const DelegationId& parent_id, const DelegationRequest& request,
                                               DelegationMode mode, std::string_view brief) const;
  // The limits of the parent's tree at `now`: depth, a person's stop of the
  // assignee for the root's request, the root's budgets and progress, and
  // how long the requesting turn has run.
  std::expected<void, DelegationRefusal> check_tree_limits(const Delegation& parent, const Delegation& root,
                                                           const AgentRef& assignee_agent, std::uint64_t now) const;
  // Index of the first delegation with the id, or npos.
  std::size_t index_of(const DelegationId& id) const;
  std::optional<Delegation> close(const DelegationId& id, DelegationStatus status, std::string_view reason,
                                  std::uint64_t now, std::string kind);

  std::vector<Delegation> delegations_;
  std::vector<DelegationEvent> events_;
  std::vector<StopMemory> stops_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace jov::core
