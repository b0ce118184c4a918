// Handing a command to the coordinator's queue answers by what happened: a
// handler cancelled (the HTTP server's forced close) at the moment its
// command got its place says it was queued, and one cancelled before says
// nothing was; never a refusal for a command that is on the queue, which a
// client would retry and so apply twice.
#include "server/requests/command_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/command.h"

namespace jov::server::requests {
namespace {

namespace asio = boost::asio;

// What the handler learnt: queued, a refusal (its message), or thrown.
struct Answer {
  bool queued = false;
  std::string refusal;
  bool threw = false;
};

coordinator::AcceptedCommand stop_turn(std::string thread) {
  return core::CoreCommand(core::client_command::StopTurn{core::ThreadId(std::move(thread))});
}

bool is_stop_of(const coordinator::AcceptedCommand& command, const std::string& thread) {
  const auto* client = std::get_if<core::CoreCommand>(&command);
  const auto* stop = client ? std::get_if<core::client_command::StopTurn>(client) : nullptr;
  return stop != nullptr && stop->thread_id.str() == thread;
}

// A handler as the router runs it: the cancellation reported, or thrown.
asio::awaitable<void> handler(const app::AppState& state, bool throws, std::optional<Answer>& answer) {
  co_await asio::this_coro::throw_if_cancelled(throws);
  Answer a;
  try {
    auto queued = co_await queue_command(state, stop_turn("t2"));
    a.queued = queued.has_value();
    if (!queued) a.refusal = queued.error().error.message;
  } catch (const boost::system::system_error&) {
    a.threw = true;
  }
  answer = std::move(a);
}

// Runs `action` `hops` handlers from now on `ctx`.
void after_hops(asio::io_context& ctx, int hops, std::function<void()> action) {
  if (hops == 0) {
    action();
    return;
  }
  asio::post(ctx, [&ctx, hops, action = std::move(action)]() mutable { after_hops(ctx, hops - 1, std::move(action)); });
}

void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(CommandQueueTest, AHandlerCancelledAsItsCommandIsQueuedIsNeverToldItWasRefused) {
  int queued = 0;
  int not_queued = 0;
  for (const bool throws : {false, true}) {
    for (const bool cancel_first : {true, false}) {
      for (int hops = 0; hops < 6; ++hops) {
        SCOPED_TRACE(fmt::format("handler {}, {} first, the other {} handlers later", throws ? "throws" : "reports",
                                 cancel_first ? "cancellation" : "a free place", hops));
        asio::io_context ctx(1);
        app::AppState state;
        state.queue_wait = std::chrono::hours(1);
        state.commands = std::make_shared<app::CommandPorts>();
        auto [tx, rx] = rt::channel<coordinator::AcceptedCommand>(ctx.get_executor(), 1);
        ASSERT_TRUE(tx.try_send(stop_turn("t1")));  // the queue is full
        state.commands->open(std::move(tx));

        asio::cancellation_signal cancel;
        std::optional<Answer> answer;
        asio::co_spawn(ctx, handler(state, throws, answer), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        settle(ctx);
        ASSERT_FALSE(answer) << "the handler waits for its place";

        std::function<void()> free_place = [&] {
          auto first = rx.try_recv();
          ASSERT_TRUE(first && is_stop_of(*first, "t1"));
        };
        std::function<void()> cancelling = [&] { cancel.emit(asio::cancellation_type::terminal); };
        asio::post(ctx, [&, first = cancel_first ? cancelling : free_place,
                         second = cancel_first ? free_place : cancelling] {
          first();
          after_hops(ctx, hops, second);
        });
        settle(ctx);
        ASSERT_TRUE(answer) << "the handler has not answered";

        auto left = rx.try_recv();
        const bool on_queue = left && is_stop_of(*left, "t2");
        EXPECT_EQ(answer->queued, on_queue)
            << (on_queue ? "queued, but answered " + (answer->threw ? std::string("by throwing") : answer->refusal)
                         : std::string("answered queued, but it is not"));
        EXPECT_TRUE(answer->refusal.empty()) << "a cancelled wait is no refusal: " << answer->refusal;
        (on_queue ? queued : not_queued) += 1;
      }
    }
  }
  EXPECT_GT(queued, 0);
  EXPECT_GT(not_queued, 0);
}

}  // namespace
}  // namespace jov::server::requests
