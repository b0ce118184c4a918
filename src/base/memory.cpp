#include "base/memory.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace jov::base {

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void prefault(void* p, std::size_t bytes) {
#if defined(__linux__)
  if (p == nullptr || bytes < kPrefaultBytes) return;
  // Linux 5.14's value, for headers older than the kernel they run on.
  constexpr int kPopulateWrite = 23;
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (end <= begin) return;
  (void)::madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
#else
  (void)p;
  (void)bytes;
#endif
}

void tune_allocator_for_server() {
#if defined(__GLIBC__)
  // Setting the threshold also turns off its dynamic adjustment.
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace jov::base
