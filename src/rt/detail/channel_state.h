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
// Waiting senders form one first-in, first-out line. A sender that finds
// the buffer full parks with the values it still has to put in
// (`ParkedValues`, in its own frame); when the receiver takes a value, the
// next value of the oldest waiter moves into the room freed, under the same
// lock, and that waiter is woken once all its values are in. A freed place
// therefore never stays open for a newcomer to take first: while anyone
// waits the buffer is full, and `offer` refuses. A parked sender's values are
// touched only while it is listed, under the mutex; a cancelled or destroyed
// wait leaves the list first, so what it still holds stays its own.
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

// The values a parked sender still has to put in: values[*next .. count).
// Lives in the sender's frame while it waits; the receiver's take moves the
// next one in and advances *next.
template <class T>
struct ParkedValues {
  T* values;
  std::size_t count;
  std::size_t* next;
};

template <class T>
class ChannelState {
 public:
  ChannelState(const boost::asio::any_io_executor& ex, std::size_t capacity)
      : capacity_(capacity), recv_waiters_(mu_, ex), send_waiters_(mu_, ex) {}

  // Moves `value` into the buffer unless full (or senders wait) or closed
  // (then it is untouched).
  Offer offer(T& value) {
    WaitOp* reader = nullptr;
    std::shared_ptr<WakeState> observer;
    {
      std::lock_guard lock(mu_);
      if (!receiver_alive_) return Offer::closed;
      if (buffer_.size() >= capacity_ || !send_waiters_.empty()) return Offer::full;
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
      if (buffer_.size() >= capacity_ || !send_waiters_.empty()) return Offer::full;
      while (next < values.size() && buffer_.size() < capacity_) buffer_.push(std::move(values[next++]));
      reader = recv_waiters_.pop();
      observer = std::move(observer_);
    }
    if (reader != nullptr) reader->complete_as_continuation({});
    if (observer) observer->notify_one();
    return next == values.size() ? Offer::sent : Offer::full;
  }

  // Takes the oldest value into `out`, and moves the oldest waiting
  // sender's next value into the place freed (waking that sender once all
  // of its values are in). When nothing is there and `arm` is given, `*arm`
  // is notified on the next send or close (one time).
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
      if (auto* parked = static_cast<ParkedValues<T>*>(send_waiters_.front_tag())) {
        buffer_.push(std::move(parked->values[(*parked->next)++]));
        if (*parked->next == parked->count) sender = send_waiters_.pop();
      }
    }
    if (sender != nullptr) sender->complete({});
    return Take::value;
  }

  // Parks a sender at the end of the line with the values it still has to
  // put in (`parked`, with at least one). Completes when all of them are in,
  // when the receiver is gone, or at once when there is room and nobody
  // waits (the sender then offers again); `*parked->next` tells how many got
  // in, also when the wait is cancelled.
  template <class Token>
  auto wait_writable(std::shared_ptr<void> owner, ParkedValues<T>* parked, Token&& token) {
    return send_waiters_.async_wait_tagged(
        std::move(owner), [this] { return !receiver_alive_ || (buffer_.size() < capacity_ && send_waiters_.empty()); },
        parked, std::forward<Token>(token));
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
