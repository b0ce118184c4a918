/*
 * Exercises the delegation ledger, mostly through admit. The tests cover the order of its refusal
 * checks, what a child takes from its tree's root, deduplication, and the depth, ancestor,
 * mutual-wait, budget, stall and stop rules. They then cover status changes with their event log,
 * counter saturation, event sequencing and tree queries. The helpers build values for the tests:
 * ask makes a root request from a person, ask_from makes a child request from a parent's bot, and
 * stored makes a running delegation that seeds a ledger through its constructor. Each test builds
 * its own ledger, so no state passes between tests.
 */
#include "core/rules/delegation_ledger.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/text.h"

namespace jov::core {
namespace {

// Base clock in milliseconds for every timestamp. It is large enough that cases such as kT0 - 1
// stay positive.
constexpr std::uint64_t kT0 = 10'000'000;

// The destination has no server and its thread is "t-" plus the agent name. Two calls with the
// same agent and kind therefore compare equal, which the deduplication cases rely on.
Assignee to(std::string_view agent, DestinationKind kind = DestinationKind::direct) {
  const ThreadId thread("t-" + std::string(agent));
  return Assignee{AgentRef::local(AgentId(agent)), DestinationRef{std::nullopt, kind, thread}};
}

// An agent's turn as requester, on the same thread naming as to. Tests compare it by equality
// against the requester that complete hands back.
Requester ledger_bot(std::string_view agent) {
  return Requester::bot(AgentRef::local(AgentId(agent)), ThreadId("t-" + std::string(agent)));
}

// The default user "u1" matches the requester that ask sets, so person() can be compared with
// admitted roots.
Requester person(std::string_view user = "u1") { return Requester::user(UserRef{std::nullopt, UserId(user)}); }

// A person asks `agent` for something.
DelegationRequest ask(std::string_view agent, std::string brief = "look into it") {
  // The origin quote here normalises to the stop key "please look into it" used in the stop tests.
  DelegationRequest r;
  r.assignee = to(agent);
  r.brief = std::move(brief);
  r.requester = person();
  r.origin = Origin{OriginKind::person, "chat", "t0", "please look into it", std::nullopt};
  return r;
}

// The running turn of `parent`, done by `from`, asks `agent`.
DelegationRequest ask_from(const DelegationId& parent, std::string_view from, std::string_view agent,
                           std::string brief = "help with it") {
  DelegationRequest r = ask(agent, std::move(brief));
  r.parent_id = parent;
  r.requester = ledger_bot(from);
  // The origin is dropped so that a child's origin can only come from its tree.
  // ChildInheritsFromItsTree sets one to show that a request's own origin is ignored.
  r.origin.reset();
  return r;
}

// "admitted", "existing:{id}" or the refusal's message.
std::string ledger_outcome(const std::expected<AdmitOutcome, DelegationRefusal>& r) {
  // Collapsing all outcomes to one string lets EXPECT_EQ print a readable difference on failure.
  if (!r) return r.error().message();
  if (r->kind == AdmitOutcome::Kind::existing) return "existing:" + r->delegation.id.str();
  return "admitted";
}

// Admits `request` and sets it running; the new id, or an empty id on refusal.
DelegationId admit_running(DelegationLedger& ledger, const DelegationRequest& request, std::uint64_t now = kT0) {
  auto r = ledger.admit(request, now);
  // EXPECT is used rather than ASSERT because ASSERT cannot return a value. On refusal the caller
  // gets an empty id, and its later checks fail.
  EXPECT_TRUE(r && r->kind == AdmitOutcome::Kind::admitted) << ledger_outcome(r);
  if (!r) return DelegationId("");
  // A parent must be running before it can ask for anything (see ParentMustBeHeldAndRunning). This
  // call also records a "started" event, which the event-count tests include.
  ledger.transition(r->delegation.id, DelegationStatus::running, now, "started");
  return r->delegation.id;
}

// A stored delegation of agent `agent`, running since `updated`.
Delegation stored(std::string_view id, std::string_view agent, std::optional<std::string_view> parent = std::nullopt,
                  std::uint64_t updated = kT0) {
  // The budget window starts at kT0 and depth keeps its default, so tests set budgets and depth
  // themselves where they matter.
  Delegation d;
  d.id = DelegationId(id);
  // A child points at a delegation named "root" whether or not one is held. That is how the orphan
  // and loop cases get a root id.
  d.root_id = parent ? DelegationId("root") : d.id;
  if (parent) d.parent_id = DelegationId(*parent);
  d.assignee = to(agent);
  d.status = DelegationStatus::running;
  d.created_at_ms = kT0;
  d.updated_at_ms = updated;
  d.budgets.since_ms = kT0;
  return d;
}

TEST(DelegationRefusal, MessagesAreTheFixedTexts) {
  struct Case {
    DelegationRefusal refusal;
    std::string want;
  };
  // mutual_wait takes the bare agent name and adds the "@" itself. ancestor_cycle and stopped are
  // given the name with "@" already.
  const Case cases[] = {
      {DelegationRefusal::remote("@a@s"), "remote target unsupported: @a@s"},
      {DelegationRefusal::requester_gone(), "the requesting turn no longer exists"},
      {DelegationRefusal::requester_not_running(), "the requesting turn is not running"},
      {DelegationRefusal::ancestor_cycle("@a1"),
       "Cannot assign work back to an ancestor (@a1); results return automatically"},
      {DelegationRefusal::mutual_wait("a1"),
       "@a1 is already waiting on you, so asking it for something now would leave each of you waiting on the other. "
       "This was not sent."},
      {DelegationRefusal::stopped("@a1"),
       "The person stopped @a1's work on this request. It is not handed out again until they ask again; tell them "
       "what you still wanted done."},
      {DelegationRefusal::depth_limit(4), "Delegation depth limit reached (4)"},
      {DelegationRefusal::request_budget(64), "Request budget exhausted: 64 requests without progress"},
      {DelegationRefusal::execution_budget(96), "Execution budget exhausted: 96 executions per request"},
      {DelegationRefusal::wake_budget(48), "Wake budget exhausted: 48 wakes per request"},
      {DelegationRefusal::no_progress(14400000), "The request made no progress for 14400000 ms and is stalled"},
      {DelegationRefusal::running_too_long(86400000),
       "A turn has been running for more than 86400000 ms and is stalled"},
      {DelegationRefusal::other("any {} text"), "any {} text"},
      {DelegationRefusal::from_error(CoreError::remote_unsupported("t1 on s")), "remote target unsupported: t1 on s"},
      {DelegationRefusal::from_error(CoreError::invalid_input("bad")), "invalid input: bad"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.refusal.message(), c.want);

  // from_error maps a remote_unsupported error to the remote kind and keeps its raw text. Other
  // errors, such as storage, become kind other.
  const auto remote = DelegationRefusal::from_error(CoreError::remote_unsupported("t1 on s"));
  EXPECT_EQ(remote.kind(), DelegationRefusal::Kind::remote);
  EXPECT_EQ(remote.text(), "t1 on s");
  EXPECT_EQ(DelegationRefusal::from_error(CoreError::storage("x")).kind(), DelegationRefusal::Kind::other);
}

TEST(DelegationAdmission, RootGetsDefaultsAndClippedTexts) {
  DelegationLedger ledger;
  DelegationRequest r;
  r.assignee = to("a1");
  // 4500 'x' followed by 500 'y'. Clipping to 4000 characters leaves only x's, which shows that
  // the head is kept and the tail dropped.
  r.brief = std::string(4500, 'x') + std::string(500, 'y');
  // 1001 two-byte characters: clipping counts characters, not bytes.
  std::string done;
  for (int i = 0; i < 1001; ++i) done += "\u00e9";
  r.done_when = done;

  auto out = ledger.admit(r, kT0);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->kind, AdmitOutcome::Kind::admitted);
  const Delegation& d = out->delegation;
  EXPECT_EQ(d.root_id, d.id);
  EXPECT_FALSE(d.parent_id);
  EXPECT_EQ(d.depth, 0u);
  // With no origin in the request, the root gets a default Origin whose source is "unknown".
  EXPECT_EQ(d.origin, Origin{});
  EXPECT_EQ(d.origin.source, "unknown");
  // With no requester, a person named "unknown" is filled in.
  EXPECT_EQ(d.requester, person("unknown"));
  EXPECT_EQ(d.mode, DelegationMode::work);
  EXPECT_EQ(d.reply, DelegationReply::resume);
  EXPECT_EQ(d.status, DelegationStatus::queued);
  EXPECT_EQ(d.brief, std::string(4000, 'x'));
  ASSERT_TRUE(d.done_when);
  EXPECT_EQ(base::char_count(*d.done_when), 1000u);
  EXPECT_TRUE(base::is_valid_utf8(*d.done_when));
  EXPECT_FALSE(d.result);
  EXPECT_FALSE(d.auth);
  // Fields are since_ms, requests, executions and wakes, in the order the budget test's messages
  // show.
  EXPECT_EQ(d.budgets, (DelegationBudgets{kT0, 0, 0, 0}));
  EXPECT_EQ(d.created_at_ms, kT0);
  EXPECT_EQ(d.updated_at_ms, kT0);
  EXPECT_EQ(d.version, 1u);

  ASSERT_EQ(ledger.delegations().size(), 1u);
  EXPECT_EQ(ledger.delegations()[0], d);
  ASSERT_EQ(ledger.events().size(), 1u);
  // Admission logs one event: kind "enqueued", detail "queued", seq 1 (the first seq of an empty
  // ledger) and the admission time.
  EXPECT_EQ(ledger.events()[0], (DelegationEvent{d.id, "enqueued", "queued", 1, kT0}));
}

TEST(DelegationAdmission, RequestValuesAreKeptForARoot) {
  DelegationLedger ledger;
  DelegationRequest r = ask("a1");
  r.id = DelegationId("chosen");
  r.mode = DelegationMode::consult;
  r.reply = DelegationReply::poll;
  // For a root, the chosen id, mode, reply and origin are all kept as given.
  auto out = ledger.admit(r, kT0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->delegation.id, DelegationId("chosen"));
  EXPECT_EQ(out->delegation.root_id, DelegationId("chosen"));
  EXPECT_EQ(out->delegation.origin, *r.origin);
  EXPECT_EQ(out->delegation.requester, person());
  EXPECT_EQ(out->delegation.mode, DelegationMode::consult);
  EXPECT_EQ(out->delegation.reply, DelegationReply::poll);
}

TEST(DelegationAdmission, RemoteReferencesAreRefusedInOrderAndChangeNothing) {
  struct Case {
    std::string name;
    DelegationRequest request;
    std::string want;
  };
  // Every reference starts out remote. Each following case makes the previously reported one
  // local, so the messages show the check order: origin, requester, agent, destination.
  DelegationRequest all_remote = ask("a1");
  all_remote.origin->server = ServerId("o");
  all_remote.requester = Requester::user(UserRef{ServerId("r"), UserId("u1")});
  all_remote.assignee.agent.server = ServerId("g");
  all_remote.assignee.destination.server = ServerId("d");
  DelegationRequest requester_on = all_remote;
  requester_on.origin->server.reset();
  DelegationRequest agent_on = requester_on;
  // A bot requester is local, so the agent's server becomes the first remote reference.
  agent_on.requester = ledger_bot("b1");
  DelegationRequest destination_on = agent_on;
  destination_on.assignee.agent.server.reset();
  // A known id is not looked at before the locality checks.
  destination_on.id = DelegationId("held");

  const Case cases[] = {
      {"origin", all_remote, "remote target unsupported: o"},
      {"requester", requester_on, "remote target unsupported: user:u1@r"},
      {"agent", agent_on, "remote target unsupported: @a1@g"},
      {"destination", destination_on, "remote target unsupported: t-a1 on d"},
  };
  DelegationLedger ledger;
  DelegationRequest held = ask("a9");
  held.id = DelegationId("held");
  ASSERT_TRUE(ledger.admit(held, kT0));
  // This copy is compared after each refusal, to show that a refused admission adds no delegation
  // and no event.
  const DelegationLedger before = ledger;
  for (const Case& c : cases) {
    auto out = ledger.admit(c.request, kT0);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), DelegationRefusal::Kind::remote) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
    EXPECT_EQ(ledger.delegations(), before.delegations());
    EXPECT_EQ(ledger.events(), before.events());
  }
}

TEST(DelegationAdmission, KnownIdAnswersWithTheHeldDelegation) {
  DelegationLedger ledger;
  DelegationRequest first = ask("a1", "first brief");
  first.id = DelegationId("d1");
  ASSERT_TRUE(ledger.admit(first, kT0));

  DelegationRequest other = ask("a2", "another brief");
  other.id = DelegationId("d1");
  other.parent_id = DelegationId("nowhere");  // not even looked at
  // An id already held returns "existing" with the held record, here with the first brief. No new
  // delegation or event is added.
  auto out = ledger.admit(other, kT0 + 5);
  EXPECT_EQ(ledger_outcome(out), "existing:d1");
  EXPECT_EQ(out->delegation.brief, "first brief");
  EXPECT_EQ(ledger.delegations().size(), 1u);
  EXPECT_EQ(ledger.events().size(), 1u);
}

TEST(DelegationAdmission, ParentMustBeHeldAndRunning) {
  DelegationLedger ledger;
  // The root stays queued, so the first child request below finds its parent not running.
  auto root = ledger.admit(ask("a1"), kT0);
  ASSERT_TRUE(root);
  const DelegationId id = root->delegation.id;

  EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(DelegationId("gone"), "a1", "a2"), kT0)),
            "the requesting turn no longer exists");
  EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(id, "a1", "a2"), kT0)), "the requesting turn is not running");
  // transition accepts each of these statuses in turn, including moves out of completed and
  // cancelled. None of them lets the parent ask.
  for (DelegationStatus s : {DelegationStatus::needs_input, DelegationStatus::waiting, DelegationStatus::resume,
                             DelegationStatus::completed, DelegationStatus::cancelled}) {
    ledger.transition(id, s, kT0, "moved");
    EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(id, "a1", "a2"), kT0)), "the requesting turn is not running")
        << name(s);
  }
  ledger.transition(id, DelegationStatus::running, kT0, "started");
  EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(id, "a1", "a2"), kT0)), "admitted");
}

TEST(DelegationAdmission, ChildInheritsFromItsTree) {
  DelegationLedger ledger;
  DelegationRequest root_request = ask("a1");
  root_request.reply = DelegationReply::poll;
  // The root replies by poll. This decides the reply of every child in the tree.
  const DelegationId root = admit_running(ledger, root_request);

  DelegationRequest child_request = ask_from(root, "a1", "a2");
  // This origin differs from the root's, yet the child takes the root's.
  child_request.origin = Origin{OriginKind::routine, "cron", std::nullopt, std::nullopt, std::nullopt};
  child_request.reply = DelegationReply::resume;
  auto child = ledger.admit(child_request, kT0 + 10);
  ASSERT_TRUE(child) << child.error().message();
  const Delegation& c = child->delegation;
  EXPECT_EQ(c.root_id, root);
  EXPECT_EQ(c.parent_id, root);
  EXPECT_EQ(c.depth, 1u);
  EXPECT_EQ(c.origin, *root_request.origin);  // the tree's origin, not the request's
  EXPECT_EQ(c.requester, ledger_bot("a1"));
  EXPECT_EQ(c.reply, DelegationReply::poll);  // a poll tree stays poll
  // The root's budgets as they stood before this admission.
  EXPECT_EQ(c.budgets, (DelegationBudgets{kT0, 0, 0, 0}));
  EXPECT_EQ(ledger.find(root)->budgets.requests, 1u);
  EXPECT_EQ(c.created_at_ms, kT0 + 10);

  // Whatever reply a notify child asks for, it gets none. Its budget copy shows the root's one
  // earlier request, and the root moves to 2.
  DelegationRequest notify = ask_from(root, "a1", "a3");
  notify.mode = DelegationMode::notify;
  notify.reply = DelegationReply::resume;
  auto n = ledger.admit(notify, kT0 + 20);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->delegation.reply, DelegationReply::none);
  EXPECT_EQ(n->delegation.budgets.requests, 1u);
  EXPECT_EQ(ledger.find(root)->budgets.requests, 2u);

  // In a resume tree a child keeps the reply it asks for, "resume" when absent.
  DelegationLedger resume_tree;
  const DelegationId r2 = admit_running(resume_tree, ask("a1"));
  EXPECT_EQ(resume_tree.admit(ask_from(r2, "a1", "a2"), kT0)->delegation.reply, DelegationReply::resume);
  DelegationRequest poll_child = ask_from(r2, "a1", "a3");
  poll_child.reply = DelegationReply::poll;
  EXPECT_EQ(resume_tree.admit(poll_child, kT0)->delegation.reply, DelegationReply::poll);
}

TEST(DelegationAdmission, SameRequestFromTheSameParentAnswersWithTheFirstChild) {
  DelegationLedger ledger;
  const DelegationId root = admit_running(ledger, ask("a1"));
  const std::string long_brief = std::string(5000, 'b');
  // This 5000-character brief is clipped to 4000 characters at admission.
  auto first = ledger.admit(ask_from(root, "a1", "a2", long_brief), kT0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->delegation.brief.size(), 4000u);
  const std::string first_id = first->delegation.id.str();
  const std::size_t events = ledger.events().size();

  // Compared after clipping, whatever the status, reply, done_when and requester.
  ledger.complete(first->delegation.id, "done", kT0 + 1);
  // The longer brief clips to the same 4000 characters, so the request matches the first child
  // even though its reply, done_when and requester all differ.
  DelegationRequest again = ask_from(root, "a1", "a2", long_brief + "tail beyond the limit");
  again.reply = DelegationReply::none;
  again.done_when = "later";
  again.requester = ledger_bot("a9");
  EXPECT_EQ(ledger_outcome(ledger.admit(again, kT0 + 2)), "existing:" + first_id);
  EXPECT_EQ(ledger.events().size(), events + 1);  // only the completion

  // Each case changes one field from the first child: brief, mode, destination kind, destination
  // thread, or agent. Every one of these fields therefore takes part in the match.
  struct Case {
    std::string name;
    DelegationRequest request;
  };
  DelegationRequest other_brief = ask_from(root, "a1", "a2", "something else");
  DelegationRequest other_mode = ask_from(root, "a1", "a2", long_brief);
  other_mode.mode = DelegationMode::consult;
  DelegationRequest other_kind = ask_from(root, "a1", "a2", long_brief);
  other_kind.assignee.destination.kind = DestinationKind::work_thread;
  DelegationRequest other_thread = ask_from(root, "a1", "a2", long_brief);
  other_thread.assignee.destination.thread_id = ThreadId("t-other");
  DelegationRequest other_agent = ask_from(root, "a1", "a3", long_brief);
  // The agent changes to a3 while the destination stays a2's, so only the agent differs.
  other_agent.assignee.destination = to("a2").destination;
  const Case cases[] = {{"brief", other_brief},
                        {"mode", other_mode},
                        {"destination kind", other_kind},
                        {"destination thread", other_thread},
                        {"agent", other_agent}};
  for (const Case& c : cases) EXPECT_EQ(ledger_outcome(ledger.admit(c.request, kT0 + 3)), "admitted") << c.name;
}

TEST(DelegationAdmission, DepthIsLimitedToFour) {
  DelegationLedger ledger;
  // The root has depth 0. Each child is set running so it can ask the next one, which makes the
  // chain reach depth 4.
  std::vector<DelegationId> chain{admit_running(ledger, ask("a0"))};
  for (int depth = 1; depth <= 4; ++depth) {
    const std::string from = "a" + std::to_string(depth - 1);
    const std::string agent = "a" + std::to_string(depth);
    auto out = ledger.admit(ask_from(chain.back(), from, agent), kT0);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->delegation.depth, static_cast<std::uint32_t>(depth));
    ledger.transition(out->delegation.id, DelegationStatus::running, kT0, "started");
    chain.push_back(out->delegation.id);
  }
  // Asking from the depth-4 delegation would give depth 5, which is refused with limit 4.
  auto refused = ledger.admit(ask_from(chain.back(), "a4", "a5"), kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), DelegationRefusal::depth_limit(4));

  // A damaged depth cannot wrap around to a small one.
  Delegation huge = stored("p", "a1", "root");
  // At the largest uint32 depth, adding one would wrap to 0 in unsigned arithmetic. The
  // expectation below requires the limit check to refuse anyway.
  huge.depth = std::numeric_limits<std::uint32_t>::max();
  // The constructor takes held delegations, held events and, optionally, stop memories.
  DelegationLedger damaged({stored("root", "a0"), huge}, {});
  EXPECT_EQ(ledger_outcome(damaged.admit(ask_from(DelegationId("p"), "a1", "a2"), kT0)),
            "Delegation depth limit reached (4)");
}

TEST(DelegationAdmission, NoWorkBackToAnAncestor) {
  DelegationLedger ledger;
  const DelegationId root = admit_running(ledger, ask("a1"));
  const DelegationId child = admit_running(ledger, ask_from(root, "a1", "a2"));

  struct Case {
    std::string agent;
    DelegationMode mode;
    std::string want;
  };
  // The requesting child's own assignee a2 counts as an ancestor, as does the root's a1. Work and
  // consult are refused, notify goes through, and an unrelated agent is admitted.
  const Case cases[] = {
      {"a2", DelegationMode::work, "Cannot assign work back to an ancestor (@a2); results return automatically"},
      {"a1", DelegationMode::consult, "Cannot assign work back to an ancestor (@a1); results return automatically"},
      {"a1", DelegationMode::notify, "admitted"},
      {"a3", DelegationMode::work, "admitted"},
  };
  for (const Case& c : cases) {
    // The brief differs per case so that deduplication never answers "existing" instead.
    DelegationRequest r = ask_from(child, "a2", c.agent, "brief for " + c.agent + std::string(name(c.mode)));
    r.mode = c.mode;
    EXPECT_EQ(ledger_outcome(ledger.admit(r, kT0)), c.want) << c.agent << " " << name(c.mode);
  }
}

TEST(DelegationAdmission, TwoAgentsMayNotWaitOnEachOther) {
  // A's running delegation (asked by person) asks B; B's own running root then
  // asks A while A waits on B.
  struct Case {
    std::string name;
    DelegationMode mode = DelegationMode::work;
    DelegationReply waiting_reply = DelegationReply::resume;
    DestinationKind waiting_destination = DestinationKind::direct;
    DelegationStatus waiting_status = DelegationStatus::running;
    DelegationMode waiting_mode = DelegationMode::work;
    bool bot_requester = true;
    std::string want;
  };
  const std::string refused =
      "@a is already waiting on you, so asking it for something now would leave each of you waiting on the other. "
      "This was not sent.";
  // Refusal needs all of the following. The waiting request is in a running, queued or resume
  // status. Its destination is direct or a work thread, not a team. It expects a resume or poll
  // reply. Its mode is not notify. The new request is not notify. The new request comes from a
  // bot.
  const Case cases[] = {
      {.name = "waiting", .want = refused},
      {.name = "waiting queued", .waiting_status = DelegationStatus::queued, .want = refused},
      {.name = "waiting to resume", .waiting_status = DelegationStatus::resume, .want = refused},
      {.name = "consult", .mode = DelegationMode::consult, .want = refused},
      {.name = "notify asks no answer", .mode = DelegationMode::notify, .want = "admitted"},
      {.name = "team destination", .waiting_destination = DestinationKind::team, .want = "admitted"},
      {.name = "work thread", .waiting_destination = DestinationKind::work_thread, .want = refused},
      {.name = "closed", .waiting_status = DelegationStatus::completed, .want = "admitted"},
      {.name = "no answer expected", .waiting_reply = DelegationReply::none, .want = "admitted"},
      {.name = "poll", .waiting_reply = DelegationReply::poll, .want = refused},
      {.name = "waiting notify", .waiting_mode = DelegationMode::notify, .want = "admitted"},
      {.name = "a person asks", .bot_requester = false, .want = "admitted"},
  };
  for (const Case& c : cases) {
    DelegationLedger ledger;
    const DelegationId root_a = admit_running(ledger, ask("a"));
    DelegationRequest a_asks_b = ask_from(root_a, "a", "b");
    a_asks_b.assignee.destination.kind = c.waiting_destination;
    a_asks_b.reply = c.waiting_reply;
    a_asks_b.mode = c.waiting_mode;
    // The A-to-B child is moved into the status the case wants. This decides whether A still
    // counts as waiting on B.
    const DelegationId waiting = ledger.admit(a_asks_b, kT0)->delegation.id;
    ledger.transition(waiting, c.waiting_status, kT0, "moved");

    // B's request is a root with no parent, so the mutual-wait check applies to roots as well as
    // children.
    DelegationRequest b_asks_a = ask("a", "something from b");
    b_asks_a.mode = c.mode;
    b_asks_a.requester = c.bot_requester ? ledger_bot("b") : person();
    EXPECT_EQ(ledger_outcome(ledger.admit(b_asks_a, kT0)), c.want) << c.name;
  }
}

TEST(DelegationAdmission, BudgetsOfTheRootAreCheckedInOrder) {
  struct Case {
    std::string name;
    DelegationBudgets budgets;
    std::uint64_t root_updated;
    std::string want;
  };
  const std::uint64_t now = kT0 + 100'000'000;
  // Thresholds are refused once reached: 64 requests, 96 executions, 48 wakes. Each case lowers
  // the count reported before it, which exposes the next check. A root_updated of 0 would also
  // fail the stall check, so the budgets are checked first.
  const Case cases[] = {
      {"all spent", {kT0, 64, 96, 48}, 0, "Request budget exhausted: 64 requests without progress"},
      {"executions", {kT0, 63, 96, 48}, 0, "Execution budget exhausted: 96 executions per request"},
      {"wakes", {kT0, 63, 95, 48}, 0, "Wake budget exhausted: 48 wakes per request"},
      {"stalled", {kT0, 63, 95, 47}, now - 14'400'001, "The request made no progress for 14400000 ms and is stalled"},
      {"just in time", {kT0, 63, 95, 47}, now - 14'400'000, "admitted"},
      {"clock behind", {kT0, 0, 0, 0}, now + 5, "admitted"},
  };
  for (const Case& c : cases) {
    Delegation root = stored("root", "a0", std::nullopt, c.root_updated);
    root.budgets = c.budgets;
    DelegationLedger ledger({root}, {});
    auto out = ledger.admit(ask_from(DelegationId("root"), "a0", "a1"), now);
    EXPECT_EQ(ledger_outcome(out), c.want) << c.name;
  }
}

TEST(DelegationAdmission, RequestBudgetCountsChildrenOfTheWholeTree) {
  DelegationLedger ledger;
  const DelegationId root = admit_running(ledger, ask("a0"));
  const DelegationId child = admit_running(ledger, ask_from(root, "a0", "a1"));
  for (int i = 1; i < 64; ++i) {
    // Each brief differs so no request is deduplicated. One child plus 63 grandchildren are all
    // counted on the root, which makes 64.
    ASSERT_EQ(ledger_outcome(ledger.admit(ask_from(child, "a1", "a2", "part " + std::to_string(i)), kT0)), "admitted")
        << i;
  }
  EXPECT_EQ(ledger.find(root)->budgets.requests, 64u);
  // The child's own requests counter stays at 0 because counting happens only on the root.
  EXPECT_EQ(ledger.find(child)->budgets.requests, 0u);  // the copy taken before its own count
  const std::size_t held = ledger.delegations().size();
  // At 64 the next child anywhere in the tree is refused, and nothing is stored.
  EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(root, "a0", "a3"), kT0)),
            "Request budget exhausted: 64 requests without progress");
  EXPECT_EQ(ledger.delegations().size(), held);
  // A new root is never refused for budgets.
  EXPECT_EQ(ledger_outcome(ledger.admit(ask("a0", "new request"), kT0)), "admitted");
}

TEST(DelegationAdmission, RequestingTurnMayNotRunForever) {
  const std::uint64_t now = kT0 + 200'000'000;
  struct Case {
    std::uint64_t parent_updated;
    std::string want;
  };
  // The parent's age since its last update is checked. More than 86400000 ms is refused, exactly
  // that is admitted, and a future time is admitted.
  const Case cases[] = {
      {now - 86'400'001, "A turn has been running for more than 86400000 ms and is stalled"},
      {now - 86'400'000, "admitted"},
      {now + 1, "admitted"},
  };
  for (const Case& c : cases) {
    // The root made progress lately; its running child is old.
    DelegationLedger ledger({stored("root", "a0", std::nullopt, now), stored("p", "a1", "root", c.parent_updated)}, {});
    EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(DelegationId("p"), "a1", "a2"), now)), c.want) << c.parent_updated;
  }
}

TEST(DelegationAdmission, StopsOfThePersonBlockTheAgentForTheRequest) {
  const std::string key = "please look into it";
  struct Case {
    std::string name;
    StopMemory stop;
    std::uint64_t now;
    std::string want;
  };
  const std::string stopped =
      "The person stopped @a1's work on this request. It is not handed out again until they ask again; tell them "
      "what you still wanted done.";
  // A stop blocks the listed agent if it was made at or after the root's creation time. It lasts
  // for 86400000 ms inclusive, and it also holds when its time is later than now.
  const Case cases[] = {
      {"after the root", {key, {"a1"}, kT0 + 5}, kT0 + 10, stopped},
      {"at the root's creation", {key, {"a0", "a1"}, kT0}, kT0 + 10, stopped},
      {"before the root", {key, {"a1"}, kT0 - 1}, kT0 + 10, "admitted"},
      {"last moment", {key, {"a1"}, kT0 + 5}, kT0 + 5 + 86'400'000, stopped},
      {"expired", {key, {"a1"}, kT0 + 5}, kT0 + 5 + 86'400'001, "admitted"},
      {"clock behind", {key, {"a1"}, kT0 + 50}, kT0 + 10, stopped},
      {"other agent", {key, {"a2"}, kT0 + 5}, kT0 + 10, "admitted"},
      {"other request", {"please look into that", {"a1"}, kT0 + 5}, kT0 + 10, "admitted"},
  };
  for (const Case& c : cases) {
    Delegation root = stored("root", "a0");
    // The quote's case and spacing differ from the stop key, but it normalises to the same key.
    root.origin = Origin{OriginKind::person, "chat", "t0", "  Please   LOOK into it ", std::nullopt};
    root.updated_at_ms = c.now;  // no stall
    // The stop memories are passed as the constructor's third argument.
    DelegationLedger ledger({root}, {}, {c.stop});
    EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(DelegationId("root"), "a0", "a1"), c.now)), c.want) << c.name;
  }

  // Without a person's words there is no key and nothing is stopped.
  Delegation routine = stored("root", "a0");
  // Only a person's origin yields a key, so this routine origin matches no stop even though its
  // quote equals the key.
  routine.origin = Origin{OriginKind::routine, "cron", std::nullopt, key, std::nullopt};
  DelegationLedger ledger({routine}, {}, {StopMemory{key, {"a1"}, kT0 + 5}});
  EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(DelegationId("root"), "a0", "a1"), kT0 + 10)), "admitted");
}

TEST(DelegationAdmission, IsStoppedNeedsExactKeyAndAgent) {
  DelegationLedger ledger({}, {}, {StopMemory{"fix it", {"a1", "a2"}, 1000}});
  // The arguments are key, agent, the earliest stop time that counts, and now. Key and agent must
  // match exactly, including case and spaces. The stop's time must be at or after the given time,
  // and now must be at most 86400000 ms past it.
  EXPECT_TRUE(ledger.is_stopped("fix it", "a2", 1000, 2000));
  EXPECT_FALSE(ledger.is_stopped("fix it", "A2", 1000, 2000));
  EXPECT_FALSE(ledger.is_stopped("fix it ", "a2", 1000, 2000));
  EXPECT_FALSE(ledger.is_stopped("fix it", "a2", 1001, 2000));
  EXPECT_TRUE(ledger.is_stopped("fix it", "a1", 0, 1000 + 86'400'000));
  EXPECT_FALSE(ledger.is_stopped("fix it", "a1", 0, 1000 + 86'400'001));
}

TEST(OriginRequestKey, NormalisesAPersonsWords) {
  struct Case {
    OriginKind kind;
    std::optional<std::string> quote;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {OriginKind::person, "Fix  the BUG ", "fix the bug"},
      {OriginKind::person, "fix the bug", "fix the bug"},
      {OriginKind::person, "\t fix\n\nthe\u3000bug\u00a0", "fix the bug"},
      {OriginKind::person, "\u00c9COLE Stra\u00dfe", "\u00e9cole stra\u00dfe"},
      // Full lower-casing: one capital may become two characters.
      {OriginKind::person, "\u0130stanbul", "i\u0307stanbul"},
      {OriginKind::person, "ODOS \u039f\u0394\u039f\u03a3", "odos \u03bf\u03b4\u03bf\u03c2"},
      // A blank-looking character that is not white space is a word.
      {OriginKind::person, "\u200b", "\u200b"},
      {OriginKind::person, " \u2003 ", std::nullopt},
      {OriginKind::person, "", std::nullopt},
      {OriginKind::person, std::nullopt, std::nullopt},
      {OriginKind::routine, "fix the bug", std::nullopt},
      {OriginKind::outside, "fix the bug", std::nullopt},
  };
  for (const Case& c : cases) {
    const Origin o{c.kind, "chat", std::nullopt, c.quote, std::nullopt};
    EXPECT_EQ(origin_request_key(o), c.want) << c.quote.value_or("(none)");
  }
}

TEST(DelegationLedger, ClipCountsCharacters) {
  // The limit counts code points, not bytes. The two-byte é counts as one, a four-byte emoji is
  // kept whole, a limit past the end returns the text unchanged, and a limit of 0 returns an empty
  // string.
  EXPECT_EQ(DelegationLedger::clip("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(DelegationLedger::clip("h\u00e9llo", 5), "h\u00e9llo");
  EXPECT_EQ(DelegationLedger::clip("h\u00e9llo", 9), "h\u00e9llo");
  EXPECT_EQ(DelegationLedger::clip("\U0001f600\U0001f600", 1), "\U0001f600");
  EXPECT_EQ(DelegationLedger::clip("abc", 0), "");
}

TEST(DelegationLedger, StateChangesRecordTheirEvents) {
  DelegationLedger ledger;
  const DelegationId root = admit_running(ledger, ask("a0"));
  auto child = ledger.admit(ask_from(root, "a0", "a1"), kT0);
  ASSERT_TRUE(child);
  const DelegationId id = child->delegation.id;
  const DelegationId unknown("nobody");

  // transition returns the updated record with its new status and time. Its reason becomes the
  // event kind, with no detail.
  auto moved = ledger.transition(id, DelegationStatus::waiting, kT0 + 1, "waiting_on_user");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, DelegationStatus::waiting);
  EXPECT_EQ(moved->updated_at_ms, kT0 + 1);
  EXPECT_EQ(moved->brief, child->delegation.brief);
  // An unknown id gets no record back, yet the event is still logged (seq 5 below).
  EXPECT_FALSE(ledger.transition(unknown, DelegationStatus::running, kT0 + 2, "started"));

  const std::string reason(20000, 'r');
  // The failure result is clipped to 12000 characters, while its event detail keeps the full
  // 20000-character reason.
  auto failed = ledger.fail(id, reason, kT0 + 3);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, DelegationStatus::failed);
  EXPECT_EQ(failed->result, std::string(12000, 'r'));
  // Failing an unknown id also logs its event (seq 7).
  EXPECT_FALSE(ledger.fail(unknown, "why", kT0 + 4));

  // A closed delegation can be closed again; its result is replaced.
  auto cancelled = ledger.cancel(id, "no longer needed", kT0 + 5);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, DelegationStatus::cancelled);
  EXPECT_EQ(cancelled->result, "no longer needed");
  EXPECT_EQ(cancelled->updated_at_ms, kT0 + 5);
  // An unknown id is not recorded: clients name the ids of cancellations.
  EXPECT_FALSE(ledger.cancel(unknown, "whatever", kT0 + 6));

  auto done = ledger.complete(id, "all good", kT0 + 7);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->delegation.status, DelegationStatus::completed);
  EXPECT_EQ(done->delegation.result, "all good");
  // Completing an unknown id logs nothing, like cancel.
  EXPECT_FALSE(ledger.complete(unknown, "x", kT0 + 8));

  // Seqs run consecutively across all ids, in the order the calls were made.
  const std::vector<DelegationEvent> want = {
      {root, "enqueued", "queued", 1, kT0},
      {root, "started", std::nullopt, 2, kT0},
      {id, "enqueued", "queued", 3, kT0},
      {id, "waiting_on_user", std::nullopt, 4, kT0 + 1},
      {unknown, "started", std::nullopt, 5, kT0 + 2},
      {id, "failed", reason, 6, kT0 + 3},
      {unknown, "failed", "why", 7, kT0 + 4},
      {id, "cancelled", "no longer needed", 8, kT0 + 5},
      {id, "completed", std::nullopt, 9, kT0 + 7},
  };
  EXPECT_EQ(ledger.events(), want);
  EXPECT_EQ(ledger.find(id), done->delegation);
}

// A completion adds to the root's executions counter, not to the completed delegation's own.
TEST(DelegationLedger, CompletionCountsOnTheRootAndAnswersTheRequesterToWake) {
  DelegationLedger ledger;
  const DelegationId root = admit_running(ledger, ask("a0"));
  DelegationRequest poll = ask_from(root, "a0", "a1");
  poll.reply = DelegationReply::poll;
  const DelegationId poll_id = ledger.admit(poll, kT0)->delegation.id;
  const DelegationId resume_id = ledger.admit(ask_from(root, "a0", "a2"), kT0)->delegation.id;

  auto c1 = ledger.complete(resume_id, std::string(13000, 'z'), kT0 + 1);
  ASSERT_TRUE(c1);
  // With a resume reply, complete hands back the requester to wake, and the 13000-character result
  // is clipped to 12000.
  EXPECT_EQ(c1->requester, ledger_bot("a0"));
  EXPECT_EQ(c1->delegation.result->size(), 12000u);
  auto c2 = ledger.complete(poll_id, "polled", kT0 + 2);
  ASSERT_TRUE(c2);
  // A poll child's completion names no one to wake.
  EXPECT_FALSE(c2->requester);
  EXPECT_EQ(ledger.find(root)->budgets.executions, 2u);
  EXPECT_EQ(ledger.find(resume_id)->budgets.executions, 0u);

  // A root is its own root.
  auto c3 = ledger.complete(root, "finished", kT0 + 3);
  ASSERT_TRUE(c3);
  EXPECT_EQ(c3->delegation.budgets.executions, 3u);
  EXPECT_EQ(c3->requester, person());

  // Wakes are counted on the root. An unknown id is ignored, and wakes add no events.
  ledger.record_wake(resume_id);
  ledger.record_wake(root);
  ledger.record_wake(DelegationId("nobody"));
  EXPECT_EQ(ledger.find(root)->budgets.wakes, 2u);
  EXPECT_EQ(ledger.find(resume_id)->budgets.wakes, 0u);
  // Seven events: root enqueued and started, two children enqueued, and three completions.
  EXPECT_EQ(ledger.events().size(), 7u);  // wakes record nothing
}

TEST(DelegationLedger, CountersSaturate) {
  Delegation root = stored("root", "a0");
  // Executions and wakes start at the uint32 maximum. The completion and the wake below must leave
  // them there instead of wrapping to 0.
  root.budgets =
      DelegationBudgets{kT0, 0, std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max()};
  DelegationLedger ledger({root}, {});
  ledger.complete(DelegationId("root"), "again", kT0);
  ledger.record_wake(DelegationId("root"));
  EXPECT_EQ(ledger.find(DelegationId("root"))->budgets.executions, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(ledger.find(DelegationId("root"))->budgets.wakes, std::numeric_limits<std::uint32_t>::max());
}

TEST(DelegationLedger, NextSeqFollowsTheHighestHeld) {
  struct Case {
    std::vector<std::uint64_t> held;
    std::uint64_t want;
  };
  // The next seq is one past the highest held, whatever the order or gaps. An empty log starts at
  // 1.
  const Case cases[] = {{{}, 1}, {{1, 2, 3}, 4}, {{1, 2, 5}, 6}, {{7, 3}, 8}};
  for (const Case& c : cases) {
    std::vector<DelegationEvent> events;
    for (std::uint64_t seq : c.held) events.push_back(DelegationEvent{DelegationId("d"), "k", std::nullopt, seq, 1});
    DelegationLedger ledger({}, events);
    // record appends an event with the given kind, time and optional detail, taking the next seq.
    ledger.record(DelegationId("d"), "x", 2, "detail");
    ledger.record(DelegationId("d"), "y", 3, std::nullopt);
    ASSERT_EQ(ledger.events().size(), c.held.size() + 2);
    EXPECT_EQ(ledger.events()[c.held.size()], (DelegationEvent{DelegationId("d"), "x", "detail", c.want, 2}));
    EXPECT_EQ(ledger.events().back().seq, c.want + 1);
  }
}

TEST(DelegationLedger, TreeQueries) {
  // The held tree is root, then c1 and c2, then g1 under c1. orphan's parent is missing, and loop1
  // and loop2 name each other as parents.
  const std::vector<Delegation> held = {
      stored("root", "a0"),           stored("c1", "a1", "root"),        stored("c2", "a2", "root"),
      stored("g1", "a3", "c1"),       stored("orphan", "a4", "missing"), stored("loop1", "a5", "loop2"),
      stored("loop2", "a6", "loop1"),
  };
  DelegationLedger ledger(held, {});

  auto ids = [](const std::vector<Delegation>& list) {
    std::vector<std::string> out;
    for (const Delegation& d : list) out.push_back(d.id.str());
    return out;
  };
  using Ids = std::vector<std::string>;
  // lineage walks parent links from the id upward and stops at a missing parent or at the first
  // repeated id. An unknown id gives an empty list.
  EXPECT_EQ(ids(ledger.lineage(DelegationId("g1"))), (Ids{"g1", "c1", "root"}));
  EXPECT_EQ(ids(ledger.lineage(DelegationId("root"))), (Ids{"root"}));
  EXPECT_EQ(ids(ledger.lineage(DelegationId("orphan"))), (Ids{"orphan"}));
  EXPECT_TRUE(ledger.lineage(DelegationId("none")).empty());
  // A damaged store whose parents loop still gives a finite answer.
  EXPECT_EQ(ids(ledger.lineage(DelegationId("loop1"))), (Ids{"loop1", "loop2"}));
  EXPECT_EQ(ledger.root_of(DelegationId("g1"))->id, DelegationId("root"));
  // root_of returns the last delegation reached by the parent walk, so an orphan is its own root.
  EXPECT_EQ(ledger.root_of(DelegationId("orphan"))->id, DelegationId("orphan"));
  EXPECT_FALSE(ledger.root_of(DelegationId("none")));
  // children lists only direct children, in held order. g1 is a grandchild of root, so it is not
  // listed.
  EXPECT_EQ(ids(ledger.children(DelegationId("root"))), (Ids{"c1", "c2"}));
  EXPECT_TRUE(ledger.children(DelegationId("g1")).empty());

  // Admission under a looping chain ends too.
  EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(DelegationId("loop1"), "a5", "a9"), kT0)), "admitted");
  // a6 is the assignee of loop2, which is in loop1's lineage, so the request is refused as going
  // back to an ancestor.
  EXPECT_EQ(ledger_outcome(ledger.admit(ask_from(DelegationId("loop1"), "a5", "a6"), kT0)),
            "Cannot assign work back to an ancestor (@a6); results return automatically");
}

}  // namespace
}  // namespace jov::core
