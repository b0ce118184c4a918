// One-shot channel: one value, sent at most once.
//
//   auto [tx, rx] = rt::oneshot<Reply>(ex);
//   std::move(tx).send(reply);                 // consumes the sender
//   auto r = co_await rx.recv();               // Reply, or OneshotError
//   auto r = co_await rx.recv_until(deadline);  // nullopt: deadline, nothing taken
//
// The receiver gets the value, or sender_dropped when the sender went away
// without sending. send() hands the value back when the receiver is gone.
// Built on a one-slot channel; same threading rules (rt/channel.h).
#pragma once

#include "rt/channel.h"
#include "rt/select.h"
#include "rt/time.h"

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

  // Like recv(), but gives up once `deadline` has passed with nothing taken
  // (nullopt): one pick with a timer branch (rt/select.h), so a value that
  // comes as the deadline passes is either returned or left for recv().
  boost::asio::awaitable<std::optional<std::expected<T, OneshotError>>> recv_until(TimePoint deadline) {
    Select sel(SelectSeed{0}, rx_);
    auto picked = co_await sel.next_until(deadline);
    if (!picked) co_return std::nullopt;
    auto& value = std::get<0>(*picked);
    if (!value) co_return std::expected<T, OneshotError>(std::unexpected(OneshotError::sender_dropped));
    co_return std::expected<T, OneshotError>(std::move(*value));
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
