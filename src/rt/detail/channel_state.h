// ChannelState: the shared heart of a channel (buffer, counts, waiters).
//
// One mutex guards everything here, including both wait lists, so "check,
// then park" is atomic (rt/detail/wait_list.h). Values are only ever moved
// into and out of the buffer under that mutex; completions are posted after
// it is released. The receiver woken by a send is posted as the sender's
// continuation (WaitOp::complete_as_continuation): a sender hands a value on
// and soon parks or returns, and the receiver then runs on the sender's
// thread rather than on an idle thread woken for it; it waits at most for
// the rest of the sender's handler.
//
// Closing: the channel counts its senders. When the count drops to zero the
// receiver is woken and, once the buffer is empty, sees the close; values
// already buffered are all delivered first. When the receiver goes, buffered
// values are destroyed and every waiting sender is woken to see the close.
// The receiver may also refuse further values while it stays (close_receiver):
// senders then see the close at once and what was buffered stays to be
// taken, after which the receiver sees the close too.
#pragma once

#include "rt/detail/ring.h"
#include "rt/detail/wait_list.h"
#include "rt/detail/wake.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace jov::rt::detail {

enum class Offer { sent, full, closed };
enum class Take { value, empty, closed };

template <class T>
class ChannelState {
 public:
  ChannelState(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), recv_waiters_(mu_, ex), send_waiters_(mu_, ex) {}

  // Moves `value` into the buffer unless full or closed (then it is untouched).
  Offer offer(T& value) {
    WaitOp* reader = nullptr;
    std::shared_ptr<WakeState> observer;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) return Offer::closed;
      if (buffer_.size() >= capacity_) return Offer::full;
      buffer_.push(std::move(value));
      reader = recv_waiters_.pop();
      observer = std::move(observer_);
    }
    if (reader != nullptr) reader->complete_as_continuation({});
    if (observer) observer->notify_one();
    return Offer::sent;
  }

  // Moves values[next...] into the buffer, in order, while there is room, and
  // advances `next` past them; wakes the receiver once for the lot. Sent: all
  // are in; full: some may be in, the rest wait for room; closed: none moved.
  Offer offer_many(std::vector<T>& values, std::size_t& next) {
    WaitOp* reader = nullptr;
    std::shared_ptr<WakeState> observer;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) return Offer::closed;
      if (buffer_.size() >= capacity_) return Offer::full;
      while (next < values.size() && buffer_.size() < capacity_) buffer_.push(std::move(values[next++]));
      reader = recv_waiters_.pop();
      observer = std::move(observer_);
    }
    if (reader != nullptr) reader->complete_as_continuation({});
    if (observer) observer->notify_one();
    return next == values.size() ? Offer::sent : Offer::full;
  }

  // Takes the oldest value into `out`. When nothing is there and `arm` is
  // given, `*arm` is notified on the next send or close (one time).
  Take take(std::optional<T>& out, const std::shared_ptr<WakeState>* arm = nullptr) {
    WaitOp* sender = nullptr;
    {
      std::lock_guard lock(mu_);
      if (buffer_.empty()) {
        if (senders_ == 0 || !receiver_alive_) return Take::closed;
        if (arm != nullptr) observer_ = *arm;
        return Take::empty;
      }
      out.emplace(buffer_.pop());
      sender = send_waiters_.pop();
    }
    if (sender != nullptr) sender->complete({});
    return Take::value;
  }

  // Parks a sender until there may be room (or the receiver is gone).
  template <class Token>
  auto wait_writable(std::shared_ptr<void> owner, Token&& token) {
    return send_waiters_.async_wait(
        std::move(owner), [this] { return !receiver_alive_ || buffer_.size() < capacity_; },
        std::forward<Token>(token));
  }

  // Parks the receiver until there may be a value (or every sender is gone).
  template <class Token>
  auto wait_readable(std::shared_ptr<void> owner, Token&& token) {
    return recv_waiters_.async_wait(
        std::move(owner), [this] { return !buffer_.empty() || senders_ == 0 || !receiver_alive_; }, std::forward<Token>(token));
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    WaitOp* reader = nullptr;
    std::shared_ptr<WakeState> observer;
    {
      std::lock_guard lock(mu_);
      if (--senders_ != 0) return;
      reader = recv_waiters_.pop();
      observer = std::move(observer_);
    }
    if (reader != nullptr) reader->complete({});
    if (observer) observer->notify_one();
  }

  void drop_receiver() {
    std::vector<WaitOp*> woken;
    Ring<T> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      observer_.reset();
      std::swap(dropped, buffer_);
      send_waiters_.pop_all(woken);
    }
    complete_all(woken);
  }

  // Refuses every later value, keeping the buffered ones; wakes the
  // waiting senders to see the close.
  void close_receiver() {
    std::vector<WaitOp*> woken;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      send_waiters_.pop_all(woken);
    }
    complete_all(woken);
  }

  bool receiver_alive() const {
    std::lock_guard lock(mu_);
    return receiver_alive_;
  }

 private:
  mutable std::mutex mu_;
  const std::size_t capacity_;
  Ring<T> buffer_;
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
  WaitList recv_waiters_;
  WaitList send_waiters_;
  std::shared_ptr<WakeState> observer_;  // a Select's wake-up, armed while it waits
};

}  // namespace jov::rt::detail
