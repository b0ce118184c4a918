// Watch channel: one sender publishes the latest value, any number of
// receivers wait for it to change.
//
//   auto [tx, rx] = rt::watch<Settings>(ex, initial);
//   tx.send(newer);                       // replaces the value, wakes every waiter
//   while (co_await rx.changed()) use(rx.borrow());
//
// Receivers see the newest value only: versions sent in between may be
// skipped. changed() returns false once the sender is gone and the receiver
// has seen its last value.
//
// Threads: the value, its version and the waiters sit behind one mutex
// (waiting follows rt/detail/wait_list.h); every member is thread-safe, but
// one handle object is used by one task at a time. Receivers are copyable;
// each copy remembers which version it has seen.
#pragma once

#include "rt/detail/wait_list.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace jov::rt {

namespace detail {
template <class T>
struct WatchState {
  WatchState(const boost::asio::any_io_executor& ex, T initial) : value(std::move(initial)), waiters(mu, ex) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;

  void publish(T* next) {  // a null `next` means the sender is gone
    std::vector<WaitOp*> woken;
    {
      std::lock_guard lock(mu);
      if (next != nullptr) {
        std::swap(value, *next);
        ++version;
      } else {
        sender_alive = false;
      }
      waiters.pop_all(woken);
    }
    complete_all(woken);
  }
};
}  // namespace detail

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  ~WatchSender() {
    if (st_) st_->publish(nullptr);
  }

  void send(T value) { st_->publish(&value); }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  // A copy of the current value.
  T borrow() const {
    std::lock_guard lock(st_->mu);
    return st_->value;
  }

  // Waits for a version newer than the last one this receiver saw and marks
  // it seen: true. False when the sender is gone and nothing newer is left.
  boost::asio::awaitable<bool> changed() {
    auto& st = *st_;
    co_await st.waiters.async_wait(
        st_, [this, &st] { return st.version != seen_ || !st.sender_alive; }, boost::asio::use_awaitable);
    std::lock_guard lock(st.mu);
    if (st.version == seen_) co_return false;
    seen_ = st.version;
    co_return true;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(const boost::asio::any_io_executor& ex, T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(ex, std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace jov::rt
