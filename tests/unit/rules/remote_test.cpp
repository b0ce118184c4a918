/*
 * Checks the `ensure_local_*` guards, each of which passes when the thing it inspects has no
 * server set and otherwise returns a `remote_unsupported` error. The error text is "remote target
 * unsupported: " followed by a rendering of the remote thing: "@agent@server" for agents, the bare
 * server for origins, "user:id@server" for users, and "thread on server" for destinations.
 * `ensure_local_delegation` runs the origin, requester, agent and destination checks in that order
 * and reports the first failure. An absent origin or requester is skipped.
 */
#include "core/rules/remote.h"

#include <gtest/gtest.h>

namespace jov::core {
namespace {

// "" when the check passes, else the error's display text.
std::string remote_outcome(const std::expected<void, CoreError>& r) {
  // Any failure must be of the remote kind, so the helper asserts this before returning the
  // display text for comparison.
  if (r) return "";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::remote_unsupported);
  return r.error().to_string();
}

// Builds origins that differ only in their server, so each case varies just that field.
Origin origin_on(std::optional<ServerId> server) {
  return Origin{OriginKind::person, "chat", "t1", "hi", std::move(server)};
}

TEST(RemoteChecks, EachCheckLooksOnlyAtTheServer) {
  struct Case {
    std::expected<void, CoreError> result;
    std::string want;
  };
  const UserRef remote_person{ServerId("S"), UserId("u1")};
  const Case cases[] = {
      {ensure_local_agent(AgentRef::local(AgentId("a1"))), ""},
      {ensure_local_agent(AgentRef{ServerId("s1"), AgentId("a1")}), "remote target unsupported: @a1@s1"},
      // Any set server is another server, even the empty text.
      {ensure_local_agent(AgentRef{ServerId(""), AgentId("a1")}), "remote target unsupported: @a1@"},
      {ensure_local_origin(origin_on(std::nullopt)), ""},
      {ensure_local_origin(origin_on(ServerId("S"))), "remote target unsupported: S"},
      {ensure_local_origin(origin_on(ServerId(""))), "remote target unsupported: "},
      {ensure_local_requester(Requester::bot(AgentRef{ServerId("S"), AgentId("a1")}, ThreadId("t1"))),
       "remote target unsupported: @a1@S"},
      {ensure_local_requester(Requester::bot(AgentRef::local(AgentId("a1")), ThreadId("t9@elsewhere"))), ""},
      {ensure_local_requester(Requester::user(remote_person)), "remote target unsupported: user:u1@S"},
      {ensure_local_requester(Requester::user(UserRef{std::nullopt, UserId("u1")})), ""},
      {ensure_local_destination(DestinationRef{ServerId("s2"), DestinationKind::team, ThreadId("t1")}),
       "remote target unsupported: t1 on s2"},
      {ensure_local_destination(DestinationRef{std::nullopt, DestinationKind::work_thread, ThreadId("t1")}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(remote_outcome(c.result), c.want);
}

TEST(RemoteChecks, ErrorCarriesTheBareText) {
  // Spaces inside the ids are kept as given: " t " + " on " + " s " gives " t  on  s ".
  auto r = ensure_local_destination(DestinationRef{ServerId(" s "), DestinationKind::direct, ThreadId(" t ")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::remote_unsupported(" t  on  s "));
}

TEST(RemoteChecks, DelegationChecksRunInOrder) {
  // `local` has no server anywhere; the copies below make the destination remote, and then the
  // agent as well.
  const Assignee local{AgentRef::local(AgentId("a1")),
                       DestinationRef{std::nullopt, DestinationKind::direct, ThreadId("t1")}};
  Assignee remote_destination = local;
  remote_destination.destination.server = ServerId("d");
  Assignee remote_both = remote_destination;
  remote_both.agent.server = ServerId("g");
  const Requester remote_requester = Requester::user(UserRef{ServerId("r"), UserId("u1")});

  // With no origin and no requester, only the assignee is checked.
  EXPECT_EQ(remote_outcome(ensure_local_delegation(std::nullopt, std::nullopt, local)), "");
  EXPECT_EQ(remote_outcome(ensure_local_delegation(origin_on(std::nullopt),
                                                   Requester::user(UserRef{std::nullopt, UserId("u")}), local)),
            "");
  // With everything remote, the origin is reported first; the following calls clear one check at a
  // time to expose the next in order.
  EXPECT_EQ(remote_outcome(ensure_local_delegation(origin_on(ServerId("o")), remote_requester, remote_both)),
            "remote target unsupported: o");
  EXPECT_EQ(remote_outcome(ensure_local_delegation(origin_on(std::nullopt), remote_requester, remote_both)),
            "remote target unsupported: user:u1@r");
  EXPECT_EQ(remote_outcome(ensure_local_delegation(std::nullopt, std::nullopt, remote_both)),
            "remote target unsupported: @a1@g");
  // With a local agent, the destination's server is the only one left to fail.
  EXPECT_EQ(remote_outcome(ensure_local_delegation(std::nullopt, std::nullopt, remote_destination)),
            "remote target unsupported: t1 on d");
}

}  // namespace
}  // namespace jov::core
