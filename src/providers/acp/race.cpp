/*
 * Races operations: each runs as its own task that posts its index on a shared channel once it
 * completes, and the first index received wins. The rest are then aborted and joined before the
 * result is returned.
 */
#include "providers/acp/race.h"

#include <boost/asio/this_coro.hpp>

#include "rt/channel.h"
#include "rt/task.h"

namespace jov::providers::acp {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> signal_when_done(asio::awaitable<void> op, rt::Sender<std::size_t> done, std::size_t index) {
  // A throw here skips the send, so a failed operation can never win.
  co_await std::move(op);
  (void)done.try_send(index);
}

struct AbortAll {
  std::vector<rt::Task<void>>& tasks;
  ~AbortAll() {
    for (auto& t : tasks) t.abort();
  }
};

}  // namespace

asio::awaitable<std::size_t> first_of(std::vector<asio::awaitable<void>> ops) {
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t n = ops.size();
  // With capacity n, each task's single try_send finds room; with no operations, capacity 1 is
  // used instead.
  auto [tx, rx] = rt::channel<std::size_t>(ex, n == 0 ? 1 : n);
  std::vector<rt::Task<void>> tasks;
  tasks.reserve(n);
  AbortAll guard{tasks};
  for (std::size_t i = 0; i < n; ++i) tasks.push_back(rt::spawn(ex, signal_when_done(std::move(ops[i]), tx, i)));
  { auto gone = std::move(tx); }  // the channel closes once every task has ended
  std::optional<std::size_t> first = co_await rx.recv();
  for (auto& t : tasks) t.abort();
  for (auto& t : tasks) (void)co_await t.join();
  co_return first.value_or(n);
}

}  // namespace jov::providers::acp
