// Ring: a FIFO over one growable array. Pushing and popping allocate nothing
// once the array has grown to the high-water mark. Not thread-safe (the
// channel's mutex guards it).
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace jov::rt::detail {

template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }

  // Precondition: !empty().
  T pop() {
    auto& slot = slots_[head_];
    T value(std::move(*slot));
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return value;
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace jov::rt::detail
