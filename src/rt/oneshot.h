// One-shot channel: one value, sent at most once.
//
//   auto [tx, rx] = rt::oneshot<Reply>(ex);
//   std::move(tx).send(reply);                 // consumes the sender
//   auto r = co_await rx.recv();               // Reply, or OneshotError
//
// The receiver gets the value, or sender_dropped when the sender went away
// without sending. send() hands the value back when the receiver is gone.
// Built on a one-slot channel; same threading rules (rt/channel.h).
#pragma once

#include "rt/channel.h"

#include <expected>
#include <optional>
#include <utility>

namespace jov::rt {

enum class OneshotError { sender_dropped };

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  // Sends and gives up the sender; the value comes back if the receiver is gone.
  std::expected<void, T> send(T value) && {
    auto r = tx_.try_send(std::move(value));
    std::optional<Sender<T>> gone(std::move(tx_));  // closes the channel on return
    if (!r) return std::unexpected(std::move(r.error().value));
    return {};
  }

  bool is_closed() const { return tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  boost::asio::awaitable<std::expected<T, OneshotError>> recv() {
    auto v = co_await rx_.recv();
    if (!v) co_return std::unexpected(OneshotError::sender_dropped);
    co_return std::move(*v);
  }

  // The value if it is there; RecvStatus::closed when the sender dropped.
  std::expected<T, RecvStatus> try_recv() { return rx_.try_recv(); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot(const boost::asio::any_io_executor& ex) {
  auto [tx, rx] = channel<T>(ex, 1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace jov::rt
