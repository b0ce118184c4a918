#include "base/memory.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace jov::base {

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void tune_allocator_for_server() {
#if defined(__GLIBC__)
  // Setting the threshold also turns off its dynamic adjustment.
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace jov::base
