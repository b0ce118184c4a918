// The upload gate: how many attachment uploads may hold a thread of the
// blocking pool at once.
//
// An upload reads its body, decodes it and writes its file on the blocking
// pool, most of a second for a large one. The pool is shared with the
// snapshot renderings and the storage walk, so uploads may take at most
// `limit` of its threads (`for_pool`: half of them, at least one); the
// others wait here, holding no pool thread, and go on oldest first: a place
// given back goes to the upload that has waited longest, never to one that
// asks later (the queue is an `rt::FairTurns`, rt/fair_turns.h).
//
// Thread-safety: shared (std::shared_ptr) by the upload handlers; every
// member may be called from any thread. `enter` waits asynchronously;
// cancelling the wait (task abort) throws operation_aborted and takes no
// place. A place is held by its `Pass` (an `rt::Turn`) and given back when
// the pass is dropped, however its holder ends.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "rt/fair_turns.h"

namespace jov::server::app {

class UploadGate {
 public:
  // A place taken; given back when dropped.
  using Pass = rt::Turn;

  // A gate of `limit` places (at least one).
  static std::shared_ptr<UploadGate> make(const boost::asio::any_io_executor& ex, std::size_t limit);
  // The places for a pool of `pool_threads` threads: half of them, at least one.
  static std::size_t for_pool(std::size_t pool_threads);

  // Waits for a place, after every upload that asked before.
  boost::asio::awaitable<Pass> enter() const { return places_.acquire(); }

  std::size_t limit() const { return places_.limit(); }
  std::size_t waiting() const { return places_.waiting(); }  // uploads queued for a place

 private:
  explicit UploadGate(rt::FairTurns places) : places_(std::move(places)) {}

  rt::FairTurns places_;
};

}  // namespace jov::server::app
