// Commands accepted from outside take effect in the order they were
// accepted, whether they are client commands (the command endpoint) or
// management commands (a person's message, the resource routes' changes).
//
// Each round queues two commands while the coordinator is busy with a third
// (from inside a store call of its handler), so that both wait before the
// loop takes either; many rounds, because an order left to chance holds in
// some of them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "coordinator_harness.h"

namespace jov::coordinator::testing {
namespace {

using Strings = std::vector<std::string>;
using Accepted = std::variant<core::CoreCommand, core::CrossBotCommand>;

constexpr int kRounds = 32;

std::string thread_of(int round) { return fmt::format("t{}", round); }

Accepted message(int round) {
  return core::CrossBotCommand(core::cross_bot::PostMessage{
      core::ThreadId(thread_of(round)), "job", {}, false, std::nullopt, {}, person()});
}
Accepted stop(int round) { return core::CoreCommand(core::client_command::StopTurn{core::ThreadId(thread_of(round))}); }

struct OrderCase {
  std::string name;
  // The two commands of a round, in the order they are accepted.
  std::function<Accepted(int)> first;
  std::function<Accepted(int)> second;
  // The core events the round publishes, described, in order.
  std::function<Strings(int)> published;
};

void accept(CoordinatorHarness& h, Accepted command) {
  std::visit(base::Overloaded{[&](core::CoreCommand& c) { h.send(std::move(c)); },
                              [&](core::CrossBotCommand& c) { h.send_cross(std::move(c)); }},
             command);
}

TEST(CommandOrder, TwoCommandsQueuedTogetherTakeEffectInTheOrderAccepted) {
  const std::vector<OrderCase> cases = {
      {"a stop after its message cancels the message's turn", message, stop,
       [](int) { return Strings{"message_appended:user:job", "turn_started:a1", "turn_terminal:cancelled"}; }},
      {"a stop before a message leaves the message's turn running", stop, message,
       [](int) { return Strings{"message_appended:user:job", "turn_started:a1"}; }},
      {"a route's change right after a command sees the command's record",
       [](int round) {
         return core::CoreCommand(core::client_command::CreateAgent{
             fake_agent(fmt::format("b{}", round), fmt::format("B{}", round))});
       },
       [](int round) {
         return core::CrossBotCommand(
             core::cross_bot::CreateFolder{core::AgentId(fmt::format("b{}", round)), "Work", std::nullopt, person()});
       },
       [](int round) { return Strings{fmt::format("agent_created:B{}", round)}; }},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.store->agents = {fake_agent("a1", "Ada")};
    for (int round = 0; round < kRounds; ++round) h.store->threads.push_back(direct_thread(thread_of(round), "a1"));
    h.start();
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("round {}", round));
      // A refresh reads the messages back; both commands are queued from
      // inside that read, while the loop is still in the refresh's handler.
      h.faults->before("load_messages", [&h, &c, round] {
        accept(h, c.first(round));
        accept(h, c.second(round));
      });
      h.send(core::client_command::Refresh{});
      Published p = h.wait_then_settle([](Published& seen) {
        return !seen.all_core<core::core_event::Snapshot>().empty();
      });
      Strings described;
      for (const core::CoreEvent& e : p.core) {
        if (!std::holds_alternative<core::core_event::Snapshot>(e)) described.push_back(describe(e));
      }
      const Strings wanted = c.published(round);
      EXPECT_EQ(described, wanted);
      if (described != wanted) break;  // the first round out of order tells it all
    }
  }
}

}  // namespace
}  // namespace jov::coordinator::testing
