// A global operator new that counts, on the calling thread, while an
// `AllocationCount` is open there; outside one it only allocates.
//
// It replaces the operator new of the whole test executable, so exactly one
// translation unit of an executable includes this file. Aligned forms are
// left to the runtime: nothing measured with it uses them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

namespace counting_new_detail {

inline thread_local bool counting = false;
inline thread_local std::size_t calls = 0;
inline thread_local std::size_t bytes = 0;
inline thread_local std::size_t largest = 0;

inline void* allocate(std::size_t n) noexcept {
  if (counting) {
    ++calls;
    bytes += n;
    largest = std::max(largest, n);
  }
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace counting_new_detail

void* operator new(std::size_t n) {
  if (void* p = counting_new_detail::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counting_new_detail::allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counting_new_detail::allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counting_new_detail::allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// The allocations made on this thread while it is open. One at a time.
class AllocationCount {
 public:
  AllocationCount() {
    counting_new_detail::calls = 0;
    counting_new_detail::bytes = 0;
    counting_new_detail::largest = 0;
    counting_new_detail::counting = true;
  }
  ~AllocationCount() { counting_new_detail::counting = false; }
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;

  std::size_t calls() const { return counting_new_detail::calls; }
  std::size_t bytes() const { return counting_new_detail::bytes; }
  std::size_t largest() const { return counting_new_detail::largest; }
  // "N allocations, B bytes".
  std::string cost() const { return std::to_string(calls()) + " allocations, " + std::to_string(bytes()) + " bytes"; }
};
