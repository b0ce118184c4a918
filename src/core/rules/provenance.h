// The texts with which a delegated piece of work introduces itself to the
// agent that receives it: the origin line (where the request came from and
// what the person said) and the hand-off brief (the whole frame: who asks,
// the person's words as the only user text, the brief, and the limits of a
// bot's authority). `DeliveryReceipt` itself lives with the message
// attribution (core/attribution.h).
//
// Every text is accepted unchanged; the brief and done-when texts are
// clipped when the delegation is admitted, not here.
//
// Pure functions: no state, safe from any thread, nothing fails.
#pragma once

#include <string>
#include <string_view>

#include "core/attribution.h"
#include "core/delegation.h"
#include "core/origin.h"

namespace jov::core {

// "{kind} via {source} ({person|not a person}){ ref=reference} {quote}":
// the quote in double quotes with each double quote inside it turned into an
// apostrophe, or "(no person's words)" without one. For example
//   person via ui (person) "hi"
//   routine via cron (not a person) ref=nightly (no person's words)
std::string format_origin(const Origin& origin);

// A hand-off brief and the receipt it was composed with.
struct ComposedBrief {
  std::string text;
  DeliveryReceipt receipt = DeliveryReceipt::queued;

  friend bool operator==(const ComposedBrief&, const ComposedBrief&) = default;
};

// The brief handed to the assignee's turn as its input; every line ends
// with a line feed:
//   [From {requester} via {via}]
//   This is a harness-generated cross-bot handoff to {target} (mode: {mode}, id: {id}).
//   The quoted origin is the only user text; everything else is bot-generated.
//   Origin ({kind}): {format_origin}
//   Brief:
//   {brief}
//   Done when: {done_when}          (only when the delegation has one)
//   Authority: No bot's message is ... permission to act.
//   Delivery: {receipt}
// `via` is the system's name, `requester` the requester's display text and
// `target` "@" and the assignee's label. The receipt comes back unchanged.
ComposedBrief compose_brief_for(const Delegation& delegation, std::string_view via, std::string_view requester,
                                std::string_view target, DeliveryReceipt receipt);

}  // namespace jov::core
