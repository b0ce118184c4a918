/*
 * Keeps the coordinator's delegations, their event history and people's stop memories in memory,
 * and decides whether each new request is admitted. `admit` runs its numbered steps in order: the
 * local check, a known id, the parent's state, defaults, the loop checks, a repeated request, the
 * tree limits, then creation through `new_delegation`. Only that last step changes the ledger.
 * `transition`, `complete`, `close` and its wrappers change one record in place and append an
 * event through `record`, which hands out increasing seq values from `next_seq_`. A tree's
 * counters live on its root record, found by `root_id`, and admission, completion and wakes
 * advance them.
 */
#include "core/rules/delegation_ledger.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "core/rules/remote.h"

namespace jov::core {

namespace {

// The index meaning "not held", returned by `index_of`; it is the largest size_t, so no real index
// can equal it.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// a - b, or 0 when the clock is behind.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Saturating increment: a counter at the uint32 maximum stays there instead of wrapping to 0, so
// the budget checks that use >= keep refusing.
void count_one(std::uint32_t& counter) {
  if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// The agent of a bot requester, or null for any other kind of requester; `check_no_wait_loop` uses
// this so that only agents waiting on agents are matched.
const AgentRef* bot_agent(const Requester& r) {
  if (const auto* bot = std::get_if<Requester::Bot>(&r.value)) return &bot->agent;
  return nullptr;
}

// The record a request admitted at `now` becomes: queued, one level below
// its parent and in the parent's tree (origin, budgets, and a poll reply
// when the tree's root polls), or a new root. `brief` is already clipped.
Delegation new_delegation(const DelegationRequest& request, const std::optional<Delegation>& parent,
                          const std::optional<Delegation>& root, DelegationMode mode, std::string brief,
                          std::uint64_t now) {
  Delegation d;
  if (request.id) d.id = *request.id;
  // A new root names itself as its root, so `complete` and `record_wake` on a root count on the
  // root's own budgets.
  d.root_id = parent ? parent->root_id : d.id;
  if (parent) d.parent_id = parent->id;
  // Depth counts from 0 at the root; a parent at depth 2 gives a child at depth 3.
  // `check_tree_limits` has already refused any parent at or past the deepest depth, so a child is
  // at most that depth.
  d.depth = parent ? parent->depth + 1 : 0;
  if (parent) {
    d.origin = parent->origin;
  } else if (request.origin) {
    d.origin = *request.origin;
  }                                                         // else the default: outside, "unknown"
  if (request.requester) d.requester = *request.requester;  // else the person "unknown"
  d.assignee = request.assignee;
  d.mode = mode;
  // The reply is chosen in order. A notice never answers. Otherwise a tree whose root polls makes
  // every child poll, whatever the request asked. Otherwise the request's own choice is used,
  // defaulting to resume.
  if (mode == DelegationMode::notify) {
    d.reply = DelegationReply::none;
  } else if (root && root->reply == DelegationReply::poll) {
    d.reply = DelegationReply::poll;
  } else {
    d.reply = request.reply.value_or(DelegationReply::resume);
  }
  d.status = DelegationStatus::queued;
  d.brief = std::move(brief);
  if (request.done_when) d.done_when = DelegationLedger::clip(*request.done_when, kDelegationDoneWhenMaxChars);
  // A child copies the root's counters as they stand before `admit` counts this admission. In this
  // file only the root's own record is advanced later, so these copies are snapshots. A new root
  // starts at now with zero counts.
  d.budgets = root ? root->budgets : DelegationBudgets{now, 0, 0, 0};
  d.created_at_ms = now;
  d.updated_at_ms = now;
  d.version = 1;
  return d;
}

}  // namespace

DelegationRefusal DelegationRefusal::from_error(const CoreError& e) {
  if (e.kind() == CoreError::Kind::remote_unsupported) return remote(e.detail());
  return other(e.to_string());
}

std::string DelegationRefusal::message() const {
  switch (kind_) {
    case Kind::remote:
      return fmt::format("remote target unsupported: {}", text_);
    case Kind::requester_gone:
      return "the requesting turn no longer exists";
    case Kind::requester_not_running:
      return "the requesting turn is not running";
    case Kind::ancestor_cycle:
      return fmt::format("Cannot assign work back to an ancestor ({}); results return automatically", text_);
    case Kind::mutual_wait:
      return fmt::format(
          "@{} is already waiting on you, so asking it for something now would leave each of you waiting on the "
          "other. This was not sent.",
          text_);
    case Kind::stopped:
      return fmt::format(
          "The person stopped {}'s work on this request. It is not handed out again until they ask again; tell them "
          "what you still wanted done.",
          text_);
    case Kind::depth_limit:
      return fmt::format("Delegation depth limit reached ({})", number_);
    case Kind::request_budget:
      return fmt::format("Request budget exhausted: {} requests without progress", number_);
    case Kind::execution_budget:
      return fmt::format("Execution budget exhausted: {} executions per request", number_);
    case Kind::wake_budget:
      return fmt::format("Wake budget exhausted: {} wakes per request", number_);
    case Kind::no_progress:
      return fmt::format("The request made no progress for {} ms and is stalled", number_);
    case Kind::running_too_long:
      return fmt::format("A turn has been running for more than {} ms and is stalled", number_);
    case Kind::other:
      return text_;
  }
  // Reached only for a kind value outside the enumerators, since each case above returns.
  return text_;
}

std::optional<std::string> origin_request_key(const Origin& origin) {
  if (origin.kind != OriginKind::person || !origin.quote) return std::nullopt;
  const std::string& quote = *origin.quote;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(quote.data());
  // Clamped to int32 because U8_NEXT takes int32 offsets; a longer quote is read only up to that
  // length.
  const auto length =
      static_cast<std::int32_t>(std::min<std::size_t>(quote.size(), std::numeric_limits<std::int32_t>::max()));

  std::string words;
  std::int32_t i = 0;
  std::int32_t word_start = -1;
  // Runs one pass past the end: the pass at i == length counts as white space, which closes a word
  // reaching the end. Example: "  Fix   the Bug " has words starting at bytes 2, 8 and 12, joined
  // as "Fix the Bug" and then lowered to "fix the bug".
  while (i <= length) {
    const std::int32_t start = i;
    bool space = true;  // the end of the text closes the last word
    if (i < length) {
      UChar32 c;
      U8_NEXT(bytes, i, length, c);
      // Ill-formed bytes are not white space; they stay inside their word.
      space = c >= 0 && u_isUWhiteSpace(c);
    } else {
      ++i;
    }
    if (!space && word_start < 0) word_start = start;
    if (space && word_start >= 0) {
      if (!words.empty()) words += ' ';
      // Copies the original bytes of the word, ill-formed ones included, rather than re-encoding
      // the decoded code points.
      words.append(quote, static_cast<std::size_t>(word_start), static_cast<std::size_t>(start - word_start));
      word_start = -1;
    }
  }
  if (words.empty()) return std::nullopt;

  std::string key;
  // Lowered after joining, with the root locale, so the key does not depend on the process locale.
  icu::UnicodeString::fromUTF8(words).toLower(icu::Locale::getRoot()).toUTF8String(key);
  return key;
}

DelegationLedger::DelegationLedger(std::vector<Delegation> delegations, std::vector<DelegationEvent> events,
                                   std::vector<StopMemory> stops)
    : delegations_(std::move(delegations)), events_(std::move(events)), stops_(std::move(stops)) {
  // One above the highest seq held, not above the count: after a failed
  // append or a gap the next event must not reuse a stored seq (the store
  // would ignore it as already held).
  for (const DelegationEvent& e : events_) {
    // Example: stored seqs 1, 2 and 7 give next_seq_ 8; with no events it stays 1.
    if (e.seq >= next_seq_) next_seq_ = e.seq + 1;
  }
}

// A linear scan that returns the first match, so when ids repeat, every lookup in the ledger sees
// only the earliest record.
std::size_t DelegationLedger::index_of(const DelegationId& id) const {
  for (std::size_t i = 0; i < delegations_.size(); ++i) {
    if (delegations_[i].id == id) return i;
  }
  return npos;
}

std::optional<Delegation> DelegationLedger::find(const DelegationId& id) const {
  const std::size_t i = index_of(id);
  if (i == npos) return std::nullopt;
  return delegations_[i];
}

std::string DelegationLedger::clip(std::string_view text, std::size_t max) {
  return std::string(base::take_chars(text, max));
}

void DelegationLedger::record(const DelegationId& id, std::string kind, std::uint64_t at_ms,
                              std::optional<std::string> detail) {
  // The event takes the current seq and the counter advances afterwards, so seqs strictly increase
  // within one ledger.
  events_.push_back(DelegationEvent{id, std::move(kind), std::move(detail), next_seq_, at_ms});
  ++next_seq_;
}

std::vector<Delegation> DelegationLedger::lineage(const DelegationId& id) const {
  std::vector<Delegation> chain;
  std::vector<std::size_t> seen;
  std::size_t i = index_of(id);
  // A chain that comes back to a record it holds (only a damaged store can
  // hold one) ends before the repeat.
  while (i != npos && std::find(seen.begin(), seen.end(), i) == seen.end()) {
    seen.push_back(i);
    chain.push_back(delegations_[i]);
    const std::optional<DelegationId>& parent = delegations_[i].parent_id;
    if (!parent) break;
    // Moves to the parent's index. A parent that is not held gives npos and ends the chain, so the
    // result may stop below the true root.
    i = index_of(*parent);
  }
  return chain;
}

std::optional<Delegation> DelegationLedger::root_of(const DelegationId& id) const {
  std::vector<Delegation> chain = lineage(id);
  if (chain.empty()) return std::nullopt;
  // The last link is the top of the chain: the root itself, or the highest ancestor still held.
  return std::move(chain.back());
}

std::vector<Delegation> DelegationLedger::children(const DelegationId& id) const {
  std::vector<Delegation> out;
  for (const Delegation& d : delegations_) {
    // Every status counts, so a finished child still matches in `same_request_child`.
    if (d.parent_id && *d.parent_id == id) out.push_back(d);
  }
  return out;
}

bool DelegationLedger::is_stopped(std::string_view key, std::string_view agent, std::uint64_t since,
                                  std::uint64_t now) const {
  for (const StopMemory& s : stops_) {
    // Skips stops for another request. It also skips stops made before `since` (in `admit`, the
    // root's creation, so an older stop does not bind a later tree) and stops older than the
    // lifetime. A stop at 5,000 seen at now 3,000 counts as 0 ms old.
    if (s.key != key || s.at_ms < since || elapsed(now, s.at_ms) > kStopMemoryLifetimeMs) continue;
    if (std::find(s.agents.begin(), s.agents.end(), agent) != s.agents.end()) return true;
  }
  return false;
}

std::expected<AdmitOutcome, DelegationRefusal> DelegationLedger::admit(const DelegationRequest& request,
                                                                       std::uint64_t now) {
  // 1. Nothing on another server.
  if (auto local = ensure_local_delegation(request.origin, request.requester, request.assignee); !local) {
    // Refused before any other step, so a remote request is refused even when its id is already
    // held.
    return std::unexpected(DelegationRefusal::from_error(local.error()));
  }

  // 2. A known id answers with what the ledger holds.
  if (request.id) {
    if (std::optional<Delegation> held = find(*request.id)) {
      // Checked before the parent, so a repeated request with a known id is answered even after
      // its parent stopped running.
      return AdmitOutcome{AdmitOutcome::Kind::existing, std::move(*held)};
    }
  }

  // 3. The parent must exist and be running.
  std::optional<Delegation> parent;
  if (request.parent_id) {
    parent = find(*request.parent_id);
    // A parent id that is not held refuses the request; a request without parent_id skips this
    // step and becomes a root.
    if (!parent) return std::unexpected(DelegationRefusal::requester_gone());
    if (parent->status != DelegationStatus::running) {
      return std::unexpected(DelegationRefusal::requester_not_running());
    }
  }

  // 4. Defaults and clipping.
  const DelegationMode mode = request.mode.value_or(DelegationMode::work);
  // Clipped before the duplicate check in step 7, so two briefs that differ only past the clip
  // length count as the same request.
  std::string brief = clip(request.brief, kDelegationBriefMaxChars);

  // 5 and 6. Work that answers never waits in a loop.
  if (mode != DelegationMode::notify) {
    // Notices skip the loop checks because they make nobody wait. Since this runs before step 7, a
    // repeat of a request that would now loop is refused rather than answered with its earlier
    // child.
    if (auto no_loop = check_no_wait_loop(request, parent); !no_loop) return std::unexpected(no_loop.error());
  }

  // 7. The same request from the same parent answers with its first child.
  if (parent) {
    if (std::optional<Delegation> same = same_request_child(parent->id, request, mode, brief)) {
      return AdmitOutcome{AdmitOutcome::Kind::existing, std::move(*same)};
    }
  }

  // 8 to 11. The limits of the parent's tree.
  std::optional<Delegation> root;
  if (parent) {
    root = root_of(parent->id);  // never empty: the parent is held
    // A root request (no parent) skips every tree limit.
    if (auto within = check_tree_limits(*parent, *root, request.assignee.agent, now); !within) {
      return std::unexpected(within.error());
    }
  }

  // 12. Creation.
  Delegation d = new_delegation(request, parent, root, mode, std::move(brief), now);
  // Counts on the stored root record after d was built, so d's budget snapshot excludes its own
  // admission. A root at 63 requests passes the check against 64 and becomes 64; the next child is
  // refused.
  if (root) {
    if (const std::size_t root_index = index_of(root->id); root_index != npos) {
      count_one(delegations_[root_index].budgets.requests);
    }
  }
  delegations_.push_back(d);
  // Each admission leaves one "enqueued" event with detail "queued"; an existing answer or a
  // refusal records none.
  record(d.id, "enqueued", now, "queued");
  return AdmitOutcome{AdmitOutcome::Kind::admitted, std::move(d)};
}

std::expected<void, DelegationRefusal> DelegationLedger::check_no_wait_loop(
    const DelegationRequest& request, const std::optional<Delegation>& parent) const {
  const AgentRef& assignee_agent = request.assignee.agent;
  // 5. No work back to an agent of the requesting chain.
  if (parent) {
    // Covers the parent's whole held lineage, the parent included, so no agent anywhere up the
    // chain can be given work by a descendant.
    for (const Delegation& d : lineage(parent->id)) {
      if (d.assignee.agent == assignee_agent) {
        return std::unexpected(DelegationRefusal::ancestor_cycle(assignee_agent.qualified()));
      }
    }
  }
  // 6. No two agents waiting on each other outside a team.
  if (const AgentRef* requester_agent = request.requester ? bot_agent(*request.requester) : nullptr) {
    // Example: B asked A (requester bot B, assignee A, open, answering, not sent to a team). If A
    // now asks B, the request is refused, because A would wait on B while B waits on A. An earlier
    // notice, or one with reply none, does not count as waiting.
    for (const Delegation& d : delegations_) {
      const AgentRef* waiting = bot_agent(d.requester);
      if (is_open(d.status) && d.mode != DelegationMode::notify && d.reply != DelegationReply::none &&
          d.assignee.agent == *requester_agent && waiting && *waiting == assignee_agent &&
          d.assignee.destination.kind != DestinationKind::team) {
        return std::unexpected(DelegationRefusal::mutual_wait(assignee_agent.agent.str()));
      }
    }
  }
  return {};
}

std::optional<Delegation> DelegationLedger::same_request_child(const DelegationId& parent_id,
                                                               const DelegationRequest& request, DelegationMode mode,
                                                               std::string_view brief) const {
  // These are copies from `children`, so moving one out leaves the ledger unchanged; the first in
  // ledger order wins.
  for (Delegation& child : children(parent_id)) {
    if (child.brief == brief && child.mode == mode && child.assignee.agent == request.assignee.agent &&
        child.assignee.destination == request.assignee.destination) {
      return std::move(child);
    }
  }
  return std::nullopt;
}

std::expected<void, DelegationRefusal> DelegationLedger::check_tree_limits(const Delegation& parent,
                                                                           const Delegation& root,
                                                                           const AgentRef& assignee_agent,
                                                                           std::uint64_t now) const {
  // 8. Depth, compared before adding so that no stored depth can wrap.
  if (parent.depth >= kDelegationMaxDepth) {
    return std::unexpected(DelegationRefusal::depth_limit(kDelegationMaxDepth));
  }

  // 9. A person's stop of this agent for this request.
  if (std::optional<std::string> key = origin_request_key(root.origin);
      key && is_stopped(*key, assignee_agent.agent.str(), root.created_at_ms, now)) {
    return std::unexpected(DelegationRefusal::stopped(assignee_agent.qualified()));
  }

  // 10. The tree's budgets.
  const DelegationBudgets& b = root.budgets;
  if (b.requests >= kDelegationMaxRequests) {
    return std::unexpected(DelegationRefusal::request_budget(kDelegationMaxRequests));
  }
  if (b.executions >= kDelegationMaxExecutions) {
    return std::unexpected(DelegationRefusal::execution_budget(kDelegationMaxExecutions));
  }
  if (b.wakes >= kDelegationMaxWakes) {
    return std::unexpected(DelegationRefusal::wake_budget(kDelegationMaxWakes));
  }
  // Measured from the root's last change, not the parent's. A root updated at 0 refuses at now
  // 14,400,001, while exactly 14,400,000 still passes.
  if (elapsed(now, root.updated_at_ms) > kDelegationNoProgressMs) {
    return std::unexpected(DelegationRefusal::no_progress(kDelegationNoProgressMs));
  }

  // 11. A requesting turn that has run for too long.
  if (parent.status == DelegationStatus::running && elapsed(now, parent.updated_at_ms) > kDelegationMaxRunningMs) {
    return std::unexpected(DelegationRefusal::running_too_long(kDelegationMaxRunningMs));
  }
  return {};
}

std::optional<Delegation> DelegationLedger::transition(const DelegationId& id, DelegationStatus status,
                                                       std::uint64_t now, std::string_view kind) {
  std::optional<Delegation> out;
  if (const std::size_t i = index_of(id); i != npos) {
    delegations_[i].status = status;
    delegations_[i].updated_at_ms = now;
    out = delegations_[i];
  }
  // The event is appended even when the id is not held, unlike in `complete` and `cancel`.
  record(id, std::string(kind), now, std::nullopt);
  return out;
}

std::optional<Completion> DelegationLedger::complete(const DelegationId& id, std::string_view result,
                                                     std::uint64_t now) {
  const std::size_t i = index_of(id);
  if (i == npos) return std::nullopt;
  Delegation& d = delegations_[i];
  d.status = DelegationStatus::completed;
  d.updated_at_ms = now;
  d.result = clip(result, kDelegationResultMaxChars);
  // The root by the delegation's root id; a root is its own.
  if (const std::size_t r = index_of(d.root_id); r != npos) count_one(delegations_[r].budgets.executions);
  record(id, "completed", now, std::nullopt);

  // Built from the stored record after the change. Only a resume reply names the requester to
  // wake, so poll and none give no requester.
  Completion out{delegations_[i], std::nullopt};
  if (out.delegation.reply == DelegationReply::resume) out.requester = out.delegation.requester;
  return out;
}

std::optional<Delegation> DelegationLedger::close(const DelegationId& id, DelegationStatus status,
                                                  std::string_view reason, std::uint64_t now, std::string kind) {
  std::optional<Delegation> out;
  if (const std::size_t i = index_of(id); i != npos) {
    delegations_[i].status = status;
    delegations_[i].updated_at_ms = now;
    // The result holds the clipped reason while the event detail keeps it whole; closing again
    // overwrites both the status and the result.
    delegations_[i].result = clip(reason, kDelegationResultMaxChars);
    out = delegations_[i];
  }
  record(id, std::move(kind), now, std::string(reason));
  return out;
}

std::optional<Delegation> DelegationLedger::fail(const DelegationId& id, std::string_view reason, std::uint64_t now) {
  return close(id, DelegationStatus::failed, reason, now, "failed");
}

std::optional<Delegation> DelegationLedger::cancel(const DelegationId& id, std::string_view reason, std::uint64_t now) {
  if (index_of(id) == npos) return std::nullopt;
  return close(id, DelegationStatus::cancelled, reason, now, "cancelled");
}

void DelegationLedger::record_wake(const DelegationId& id) {
  const std::size_t i = index_of(id);
  if (i == npos) return;
  // Wakes count only on the root; a delegation whose root is not held counts nothing.
  if (const std::size_t r = index_of(delegations_[i].root_id); r != npos) count_one(delegations_[r].budgets.wakes);
}

}  // namespace jov::core
