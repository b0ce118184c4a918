// The bytes that request bodies being read may hold, all connections
// together: past the budget a request is refused (503) from its head,
// before any byte of its body is read, so that no number of connections can
// make the bodies being read hold more. (A body read whole is its handler's,
// and no longer counted: see below.)
//
// A request takes its announced length (at most its route's limit) before
// its body is read; a chunked body takes room as it grows. What is taken
// goes back when the Hold is released or dropped: as soon as the body has
// been read (or given up), not when the answer ends, so that an answer
// that lasts (an event stream, a large download read slowly) holds nothing.
// A read body belongs to its handler from then on.
//
// A budget shared by source (the strangers' allowance) also counts what each
// source address holds: one address holds at most an eighth of the budget,
// or a single body (a body alone may take more, as long as the budget has
// room), so that strangers from one address cannot take all of it and keep
// everyone else's bodies out. Addresses are counted while they hold
// something and forgotten when they hold nothing.
//
// Thread-safety: every member may be called from any thread. The total is
// one atomic; a budget shared by source keeps its per-address counts behind
// its own mutex, taken for every take and give-back (strangers' requests only).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace jov::http::detail {

class BodyBudget {
 public:
  using Source = boost::asio::ip::address;

  // The share of the budget one source may hold, as a divisor.
  static constexpr std::size_t kSourceShare = 8;

  explicit BodyBudget(std::size_t bytes, bool shared_by_source = false)
      : budget_(bytes), shared_by_source_(shared_by_source) {}

  // Bytes taken from one budget by one source; gives them back when
  // released or dropped.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(BodyBudget& budget, Source source = {}) : budget_(&budget), source_(source) {}
    Hold(Hold&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), source_(o.source_), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        source_ = o.source_;
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Hold() { release(); }

    std::size_t bytes() const { return bytes_; }
    // Takes `more` bytes more from its budget; false (and nothing taken)
    // when they do not fit (the budget's, or the source's share), or when
    // the hold has no budget.
    bool grow(std::size_t more) {
      if (!budget_ || !budget_->take(more, source_, bytes_)) return false;
      bytes_ += more;
      return true;
    }
    // Gives back everything held; the hold stays on its budget.
    void release() {
      if (budget_ && bytes_ > 0) budget_->give_back(bytes_, source_);
      bytes_ = 0;
    }

   private:
    BodyBudget* budget_ = nullptr;
    Source source_;
    std::size_t bytes_ = 0;
  };

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t budget() const { return budget_; }
  // What one source holds (0 when the budget is not shared by source).
  std::size_t held_by(const Source& source) const {
    std::lock_guard lock(sources_mu_);
    auto it = sources_.find(source);
    return it == sources_.end() ? 0 : it->second;
  }

 private:
  // `mine`: what the taking hold already has.
  bool take(std::size_t bytes, const Source& source, std::size_t mine) {
    if (!shared_by_source_) return take_total(bytes);
    std::lock_guard lock(sources_mu_);
    std::size_t& by_source = sources_[source];
    const bool alone = by_source == mine;  // no other body of this source
    if (!alone && by_source + bytes > budget_ / kSourceShare) {
      if (by_source == 0) sources_.erase(source);
      return false;
    }
    if (!take_total(bytes)) {
      if (by_source == 0) sources_.erase(source);
      return false;
    }
    by_source += bytes;
    return true;
  }
  bool take_total(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > budget_ || now > budget_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes, const Source& source) {
    if (shared_by_source_) {
      std::lock_guard lock(sources_mu_);
      auto it = sources_.find(source);
      if (it != sources_.end() && (it->second -= bytes) == 0) sources_.erase(it);
    }
    held_.fetch_sub(bytes, std::memory_order_relaxed);
  }

  const std::size_t budget_;
  const bool shared_by_source_;
  std::atomic<std::size_t> held_{0};
  mutable std::mutex sources_mu_;
  std::unordered_map<Source, std::size_t> sources_;  // what each source holds, while it holds anything
};

}  // namespace jov::http::detail
