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
// Thread-safety: every member may be called from any thread (one atomic).
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace jov::http::detail {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t bytes) : budget_(bytes) {}

  // Bytes taken from one budget; gives them back when released or dropped.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(BodyBudget& budget) : budget_(&budget) {}
    Hold(Hold&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    ~Hold() { release(); }

    std::size_t bytes() const { return bytes_; }
    // Takes `more` bytes more from its budget; false (and nothing taken)
    // when they do not fit, or when the hold has no budget.
    bool grow(std::size_t more) {
      if (!budget_ || !budget_->take(more)) return false;
      bytes_ += more;
      return true;
    }
    // Gives back everything held; the hold stays on its budget.
    void release() {
      if (budget_) budget_->give_back(bytes_);
      bytes_ = 0;
    }

   private:
    BodyBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t budget() const { return budget_; }

 private:
  bool take(std::size_t bytes) {
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > budget_ || now > budget_ - bytes) return false;
    } while (!held_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t budget_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace jov::http::detail
