// Multi-producer, single-consumer channels, bounded and unbounded.
//
//   auto [tx, rx] = rt::channel<Command>(ex, 64);
//   co_await tx.send(cmd);            // waits for room
//   tx.try_send(cmd);                 // Ok, or Full/Closed with the value back
//   co_await tx.send_all(batch);      // many values, one wake-up of the receiver
//   while (auto v = co_await rx.recv()) { ... }   // nullopt: closed and drained
//   rx.close();                       // no more values; what is buffered stays
//
// Semantics:
// - The channel closes when every sender copy is gone or when the receiver is
//   gone. The receiver gets every value buffered before the close, in order,
//   before it sees the close. Senders see Closed once the receiver is gone;
//   values still buffered then are destroyed. A receiver that closes its end
//   (close()) refuses every later value at once and still takes, in order,
//   the values buffered before, then sees the close: an owner that stops
//   taking work accounts for every value that was accepted.
// - A refused value is handed back inside Rejected, so nothing is lost.
// - Values from one sender arrive in the order sent. Senders waiting for room
//   form one first-in, first-out line: each place the receiver frees goes to
//   the oldest waiter's next value at once, and no sender (try_send
//   included) gets in ahead of those waiting. A batch (send_all) that waits
//   keeps its place until all of it is in.
// - send_all puts a batch in under one lock and wakes the receiver once per
//   group that fits, so a burst costs one hand-over instead of one per value;
//   the receiver still takes the values one at a time, in order.
// - Cancellation (task abort) while waiting throws operation_aborted at the
//   await: a cancelled send() did not happen (its value is dropped with the
//   unwound coroutine); a value not yet taken by recv() stays in the buffer.
//
// Ownership and threads: handles share the state; every member of every
// handle may be used from any thread, but one handle object must not be used
// by two threads at once, and a handle must outlive its pending send()/recv().
// Locking and waking are described in rt/detail/channel_state.h.
#pragma once

#include "rt/detail/channel_state.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <iterator>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace jov::rt {

// Why a value was refused.
enum class SendStatus { full, closed };

// A refused value, handed back to its sender.
template <class T>
struct Rejected {
  SendStatus status;
  T value;
};

// Why try_recv() has no value.
enum class RecvStatus { empty, closed };

template <class T>
using SendResult = std::expected<void, Rejected<T>>;

// The result that hands a refused `value` back. Every refusal of a channel
// is made here, so a value type whose move a compiler misreads can
// specialise this one step, and only for itself, to say so.
template <class T>
SendResult<T> hand_back(SendStatus status, T&& value) {
  return std::unexpected(Rejected<T>{status, std::move(value)});
}

namespace detail {
struct ReceiverAccess;

// Reference counting of the sending side, shared by both sender kinds.
template <class T>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<ChannelState<T>> st) : state_(std::move(st)) {}
  SenderHandle(const SenderHandle& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderHandle() {
    if (state_) state_->drop_sender();
  }

  // True once the receiver is gone (every send fails from then on).
  bool is_closed() const { return !state_ || !state_->receiver_alive(); }

 protected:
  SendResult<T> offer(T value) {
    if (!state_) return hand_back(SendStatus::closed, std::move(value));
    switch (state_->offer(value)) {
      case Offer::sent:
        return {};
      case Offer::full:
        return hand_back(SendStatus::full, std::move(value));
      case Offer::closed:
        break;
    }
    return hand_back(SendStatus::closed, std::move(value));
  }

  std::shared_ptr<ChannelState<T>> state_;
};
}  // namespace detail

// Sending end of a bounded channel. Copyable: every copy counts as a sender.
template <class T>
class Sender : public detail::SenderHandle<T> {
 public:
  using detail::SenderHandle<T>::SenderHandle;

  // Puts the value in at once: Full or Closed hand it back.
  SendResult<T> try_send(T value) { return this->offer(std::move(value)); }

  // Waits for room, then puts the value in. Closed hands it back.
  boost::asio::awaitable<SendResult<T>> send(T value) {
    for (;;) {
      auto r = this->offer(std::move(value));
      if (r || r.error().status == SendStatus::closed) co_return r;
      value = std::move(r.error().value);
      std::size_t taken = 0;
      detail::ParkedValues<T> parked{&value, 1, &taken};
      co_await this->state_->wait_writable(this->state_, &parked, boost::asio::use_awaitable);
      if (taken == 1) co_return SendResult<T>{};
    }
  }

  // Puts every value of `values` in, in order, waiting for room as needed;
  // `values` is empty afterwards. Closed (or cancelled while waiting for
  // room): `values` keeps the values not put in; the ones before them were
  // delivered. The caller keeps `values` alive until it completes.
  boost::asio::awaitable<std::expected<void, SendStatus>> send_all(std::vector<T>& values) {
    std::size_t next = 0;
    struct DropDelivered {
      std::vector<T>& values;
      std::size_t& next;
      ~DropDelivered() { values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(next)); }
    } drop{values, next};
    while (this->state_) {
      const detail::Offer offered = this->state_->offer_many(values, next);
      if (offered == detail::Offer::sent) co_return std::expected<void, SendStatus>{};
      if (offered == detail::Offer::closed) break;
      detail::ParkedValues<T> parked{values.data(), values.size(), &next};
      co_await this->state_->wait_writable(this->state_, &parked, boost::asio::use_awaitable);
      if (next == values.size()) co_return std::expected<void, SendStatus>{};
    }
    co_return std::unexpected(SendStatus::closed);
  }
};

// Sending end of an unbounded channel: sending never waits.
template <class T>
class UnboundedSender : public detail::SenderHandle<T> {
 public:
  using detail::SenderHandle<T>::SenderHandle;

  // Puts the value in; Closed hands it back.
  SendResult<T> send(T value) { return this->offer(std::move(value)); }
};

// Receiving end of either kind of channel. Move-only: there is one consumer.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : state_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The oldest value; nullopt once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> recv() {
    std::optional<T> out;
    for (;;) {
      switch (state_->take(out)) {
        case detail::Take::value:
          co_return std::move(out);
        case detail::Take::closed:
          co_return std::nullopt;
        case detail::Take::empty:
          break;
      }
      co_await state_->wait_readable(state_, boost::asio::use_awaitable);
    }
  }

  // Refuses every later send (senders see Closed, waiting ones are woken to
  // see it); the values buffered before stay to be taken. Idempotent.
  void close() { state_->close_receiver(); }

  std::expected<T, RecvStatus> try_recv() {
    std::optional<T> out;
    switch (state_->take(out)) {
      case detail::Take::value:
        return std::move(*out);
      case detail::Take::closed:
        return std::unexpected(RecvStatus::closed);
      case detail::Take::empty:
        break;
    }
    return std::unexpected(RecvStatus::empty);
  }

 private:
  friend struct detail::ReceiverAccess;
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(const boost::asio::any_io_executor& ex, std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(ex, capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel(const boost::asio::any_io_executor& ex) {
  auto st = std::make_shared<detail::ChannelState<T>>(ex, std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

}  // namespace jov::rt
