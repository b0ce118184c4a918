// The coordinator's loop and the forwarder: with a backlog of commands, the
// loop lets the forwarder run first only when its events woke it (the
// forwarder waits behind the loop on its thread); when they woke nobody it
// takes the backlog without a pause.
//
// One thread and the store double: every store call is synchronous on the
// coordinator's task, so a handler queued behind the backlog's arrival sees
// exactly how many commands the loop handled before it let anything else
// run. Each command is refused (a message to an unknown thread), which
// publishes its one "error" and changes nothing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "coordinator/coordinator.h"
#include "coordinator_fake_store.h"
#include "rt/channel.h"
#include "rt/task.h"
#include "scripted_factory.h"

namespace jov::coordinator::testing {
namespace {

namespace asio = boost::asio;

void settle_loop(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// Takes every event waiting in the queue; returns how many there were.
std::size_t drain(rt::Receiver<core::CoreEvent>& rx) {
  std::size_t n = 0;
  while (rx.try_recv()) ++n;
  return n;
}

TEST(CoordinatorLoopTest, StepsAsideForABacklogOnlyWhenItsEventsWokeTheReader) {
  struct Case {
    std::string name;
    bool reader_waits;         // a task waits on the event queue, as the forwarder does between bursts
    std::size_t handled_then;  // commands handled when the reader (or a queued handler) first ran
  };
  constexpr std::size_t kBacklog = 16;
  const std::vector<Case> cases = {
      {"the reader waits: woken by the first error, it runs before the backlog's second command", true, 1},
      {"nobody waits: the backlog is taken without a pause", false, kBacklog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx(1);
    auto ex = ctx.get_executor();
    auto store = std::make_shared<FakeStore>();
    auto factory = std::make_shared<ScriptedFactory>(ex, [](const std::string& fault) { ADD_FAILURE() << fault; });
    auto [events_tx, events_rx] = rt::channel<core::CoreEvent>(ex, 4096);
    auto built = Coordinator::create(ex, store, factory, std::move(events_tx));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    auto cross_rx = (*built)->take_cross_bot_events();
    std::optional<Coordinator::Started> started(Coordinator::spawn_with_cross_bot(std::move(*built)));
    settle_loop(ctx);
    ASSERT_EQ(drain(events_rx), 1u) << "the start-up publishes its snapshot";

    std::optional<std::size_t> handled_then;
    rt::Task<void> reader;
    if (c.reader_waits) {
      reader = rt::spawn(ex, [](rt::Receiver<core::CoreEvent>& rx,
                                std::optional<std::size_t>& seen) -> asio::awaitable<void> {
        auto first = co_await rx.recv();
        EXPECT_TRUE(first.has_value());
        seen = 1 + drain(rx);
      }(events_rx, handled_then));
      settle_loop(ctx);
      ASSERT_FALSE(handled_then) << "the reader waits";
    }
    for (std::size_t k = 0; k < kBacklog; ++k) {
      AcceptedCommand refused = core::CoreCommand(core::client_command::SendUserMessage{
          core::ThreadId("no-such-thread"), "hello", {}, false, std::nullopt, {}});
      ASSERT_TRUE(started->commands.try_send(std::move(refused)));
    }
    if (!c.reader_waits) asio::post(ex, [&] { handled_then = drain(events_rx); });
    settle_loop(ctx);
    ASSERT_TRUE(handled_then.has_value());
    EXPECT_EQ(*handled_then, c.handled_then);
    EXPECT_EQ(*handled_then + drain(events_rx), kBacklog) << "every command was refused once";

    rt::Task<void> task = std::move(started->task);
    started.reset();  // the command queue closes: the coordinator ends
    settle_loop(ctx);
    EXPECT_TRUE(task.finished());
  }
}

}  // namespace
}  // namespace jov::coordinator::testing
