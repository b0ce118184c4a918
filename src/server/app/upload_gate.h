// The upload gate: how many attachment uploads may hold a thread of the
// blocking pool at once.
//
// An upload reads its body, decodes it and writes its file on the blocking
// pool, most of a second for a large one. The pool is shared with the
// snapshot renderings and the storage walk, so uploads may take at most
// `limit` of its threads (`for_pool`: half of them, at least one); the
// others wait here, holding no pool thread, and go on oldest first.
//
// Thread-safety: shared (std::shared_ptr) by the upload handlers; every
// member may be called from any thread. `enter` waits asynchronously;
// cancelling the wait (task abort) throws operation_aborted and takes no
// place. A place is held by its `Pass` and given back when the pass goes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "rt/channel.h"

namespace jov::server::app {

class UploadGate : public std::enable_shared_from_this<UploadGate> {
 public:
  // A place taken; given back when destroyed.
  class Pass {
   public:
    explicit Pass(std::shared_ptr<UploadGate> gate) : gate_(std::move(gate)) {}
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&&) noexcept = default;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

   private:
    std::shared_ptr<UploadGate> gate_;
  };

  // A gate of `limit` places (at least one).
  static std::shared_ptr<UploadGate> make(const boost::asio::any_io_executor& ex, std::size_t limit);
  // The places for a pool of `pool_threads` threads: half of them, at least one.
  static std::size_t for_pool(std::size_t pool_threads);

  // Waits for a place.
  boost::asio::awaitable<Pass> enter();

  std::size_t limit() const { return limit_; }

 private:
  using Places = std::pair<rt::Sender<std::monostate>, rt::Receiver<std::monostate>>;
  UploadGate(std::size_t limit, Places places);
  void leave();

  std::size_t limit_;
  // The places taken, as tokens in a queue of `limit` slots: entering sends
  // one (waiting for room, oldest first), leaving takes one back.
  rt::Sender<std::monostate> taken_;
  // Each handle is used by one thread at a time: a sender is copied, the
  // receiver taken from, under the lock.
  std::mutex mu_;
  rt::Receiver<std::monostate> given_back_;
};

}  // namespace jov::server::app
