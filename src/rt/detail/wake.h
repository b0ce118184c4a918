// WakeState: a wait-queue with its own mutex plus one permit or a latch.
// Shared by Notifier, Event and Select (one wake-up signal for many sources).
// Thread-safe; waiting follows rt/detail/wait_list.h. The one waiter that
// notify_one wakes is posted as the notifier's continuation (it runs on the
// notifier's thread once the notifier's handler returns; see
// rt/detail/channel_state.h); the wake-ups of many go out plainly.
#pragma once

#include "rt/detail/wait_list.h"

#include <memory>
#include <mutex>
#include <vector>

namespace jov::rt::detail {

class WakeState : public std::enable_shared_from_this<WakeState> {
 public:
  explicit WakeState(const boost::asio::any_io_executor& ex) : waiters_(mu_, ex) {}

  // Wakes the oldest waiter, or leaves one permit when nobody waits (a second
  // notification with nobody waiting leaves still one).
  void notify_one() {
    WaitOp* op = nullptr;
    {
      std::lock_guard lock(mu_);
      op = waiters_.pop();
      if (op == nullptr) {
        permit_ = true;
        return;
      }
    }
    op->complete_as_continuation({});
  }

  // Wakes every current waiter; leaves no permit.
  void notify_all() {
    std::vector<WaitOp*> ops;
    {
      std::lock_guard lock(mu_);
      waiters_.pop_all(ops);
    }
    complete_all(ops);
  }

  // Wakes every waiter and lets every later wait through at once. Permanent.
  void latch() {
    std::vector<WaitOp*> ops;
    {
      std::lock_guard lock(mu_);
      latched_ = true;
      waiters_.pop_all(ops);
    }
    complete_all(ops);
  }

  bool latched() const {
    std::lock_guard lock(mu_);
    return latched_;
  }

  // Completes when woken; at once when latched or when it takes the permit.
  template <class Token>
  auto async_wait(Token&& token) {
    return waiters_.async_wait(
        shared_from_this(),
        [this] {
          if (latched_) return true;
          const bool had = permit_;
          permit_ = false;
          return had;
        },
        std::forward<Token>(token));
  }

 private:
  mutable std::mutex mu_;
  WaitList waiters_;
  bool permit_ = false;
  bool latched_ = false;
};

}  // namespace jov::rt::detail
