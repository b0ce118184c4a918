#include "rt/fair_turns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

#include "rt/detail/wait_list.h"

namespace jov::rt {
namespace detail {

// The queue's state. `out` counts the turns held, including one counted out
// to a task that has not resumed yet: a turn given back while tasks wait is
// never free, so nobody can take it ahead of them. The waiters queue in the
// wait list (its order is the queue's), each tagged with its own record in
// its frame, which learns under the lock that a turn was counted out to it.
struct FairTurnsState final : TurnHome, std::enable_shared_from_this<FairTurnsState> {
  FairTurnsState(const boost::asio::any_io_executor& ex, std::size_t n) : limit(n), waiters(mu, ex) {}

  // A waiter's record, in its acquire's frame.
  struct Waiter {
    std::shared_ptr<FairTurnsState> state;
    bool counted = false;  // under mu: a turn is counted out to it (taken at once, or handed on)
    bool kept = false;     // by its owner, once resumed: the turn is in a token
    ~Waiter() {
      // Destroyed before it resumed (its task's frame went): the turn counted
      // out to it goes back, to the next waiter if there is one.
      if (kept) return;  // written by its owner only
      bool give_back = false;
      {
        std::lock_guard lock(state->mu);
        give_back = counted;
      }
      if (give_back) state->return_turn();
    }
  };

  bool free_locked() const { return limit == 0 || out < limit; }

  void return_turn() noexcept override {
    WaitOp* op = nullptr;
    {
      std::lock_guard lock(mu);
      auto [next, tag] = waiters.pop_tagged();
      if (next != nullptr) {
        // Straight to the oldest waiter: still counted out.
        static_cast<Waiter*>(tag)->counted = true;
        op = next;
      } else {
        --out;
      }
    }
    if (op != nullptr) op->complete({});
  }

  const std::size_t limit;
  mutable std::mutex mu;
  std::size_t out = 0;
  WaitList waiters;
};

}  // namespace detail

namespace asio = boost::asio;

FairTurns::FairTurns(const asio::any_io_executor& ex, std::size_t limit)
    : state_(std::make_shared<detail::FairTurnsState>(ex, limit)) {}

std::optional<Turn> FairTurns::try_acquire() const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->waiters.empty() || !state_->free_locked()) return std::nullopt;
    ++state_->out;
  }
  return Turn(state_);
}

asio::awaitable<Turn> FairTurns::acquire() const {
  auto state = state_;
  detail::FairTurnsState::Waiter me{state};
  // Takes a free turn at once when nobody waits; else queues, in the same
  // critical section.
  auto now = [&state, &me] {
    if (!state->waiters.empty() || !state->free_locked()) return false;
    ++state->out;
    me.counted = true;
    return true;
  };
  auto [ec] = co_await state->waiters.async_wait_tagged(state, now, &me, asio::as_tuple(asio::use_awaitable));
  {
    std::lock_guard lock(state->mu);
    me.kept = me.counted;
  }
  if (me.kept) co_return Turn(state);
  // Cancelled while queued (or the context shut down): the wait left the
  // queue, and nothing was handed to it.
  throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
}

std::size_t FairTurns::limit() const { return state_->limit; }

std::size_t FairTurns::held() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

std::size_t FairTurns::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace jov::rt
