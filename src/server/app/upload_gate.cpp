#include "server/app/upload_gate.h"

#include <algorithm>

namespace jov::server::app {

UploadGate::UploadGate(std::size_t limit, Places places)
    : limit_(limit), taken_(std::move(places.first)), given_back_(std::move(places.second)) {}

std::shared_ptr<UploadGate> UploadGate::make(const boost::asio::any_io_executor& ex, std::size_t limit) {
  const std::size_t places = std::max<std::size_t>(1, limit);
  return std::shared_ptr<UploadGate>(new UploadGate(places, rt::channel<std::monostate>(ex, places)));
}

std::size_t UploadGate::for_pool(std::size_t pool_threads) { return std::max<std::size_t>(1, pool_threads / 2); }

boost::asio::awaitable<UploadGate::Pass> UploadGate::enter() {
  rt::Sender<std::monostate> taken = [this] {
    std::lock_guard lock(mu_);
    return taken_;
  }();
  // The receiver lives as long as the gate, so the queue never closes.
  (void)co_await taken.send(std::monostate{});
  co_return Pass(shared_from_this());
}

void UploadGate::leave() {
  std::lock_guard lock(mu_);
  (void)given_back_.try_recv();
}

}  // namespace jov::server::app
