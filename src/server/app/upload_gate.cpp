/*
 * make clamps places to at least one. for_pool halves the pool's threads, at least one: 1 thread
 * gives 1 place, 8 give 4.
 */
#include "server/app/upload_gate.h"

#include <algorithm>

namespace jov::server::app {

std::shared_ptr<UploadGate> UploadGate::make(const boost::asio::any_io_executor& ex, std::size_t limit) {
  return std::shared_ptr<UploadGate>(new UploadGate(rt::FairTurns(ex, std::max<std::size_t>(1, limit))));
}

std::size_t UploadGate::for_pool(std::size_t pool_threads) { return std::max<std::size_t>(1, pool_threads / 2); }

}  // namespace jov::server::app
