// An LD_PRELOAD library that counts calls of malloc (and calloc, realloc,
// aligned allocations) and of thrown exceptions (__cxa_throw, and every
// unwinding that starts, _Unwind_RaiseException: rethrows too) in the
// process it is loaded into. The counters live in a file mapped shared
// (COUNT_FILE, created by the loader's first process): another process
// reads them at any time as three unsigned 64-bit numbers (mallocs,
// __cxa_throw, _Unwind_RaiseException), so a benchmark takes them before
// and after a load and divides by the requests. Counting costs one atomic
// add per call.
//
//   cc -O2 -shared -fPIC -o call_counter.so call_counter.c -ldl
//   COUNT_FILE=/tmp/counts LD_PRELOAD=./call_counter.so vize ...
//
// Built with -DCOUNT_THROWS_ONLY it leaves malloc alone (the mallocs'
// counter stays 0): so it can be loaded into a build whose allocator is the
// address sanitizer's (with ASAN_OPTIONS=verify_asan_link_order=0, as the
// sanitizer's runtime no longer comes first), as the end-to-end tests do.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

static _Atomic uint64_t fallback[3];
static _Atomic uint64_t* counts = fallback;

__attribute__((constructor)) static void map_counts(void) {
  const char* path = getenv("COUNT_FILE");
  if (path == NULL) return;
  int fd = open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) return;
  if (ftruncate(fd, sizeof fallback) == 0) {
    void* p = mmap(NULL, sizeof fallback, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) counts = p;
  }
  close(fd);
}

#ifndef COUNT_THROWS_ONLY
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&counts[0], 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  atomic_fetch_add_explicit(&counts[0], 1, memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&counts[0], 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  atomic_fetch_add_explicit(&counts[0], 1, memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (p == NULL) return 12;  // ENOMEM
  *out = p;
  return 0;
}
void* aligned_alloc(size_t align, size_t n) {
  atomic_fetch_add_explicit(&counts[0], 1, memory_order_relaxed);
  return __libc_memalign(align, n);
}
#endif

typedef void (*throw_fn)(void*, void*, void (*)(void*));
void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  static throw_fn real;
  if (real == NULL) real = (throw_fn)dlsym(RTLD_NEXT, "__cxa_throw");
  atomic_fetch_add_explicit(&counts[1], 1, memory_order_relaxed);
  real(object, type, destroy);
  __builtin_unreachable();
}

typedef int (*raise_fn)(void*);
int _Unwind_RaiseException(void* exception) {
  static raise_fn real;
  if (real == NULL) real = (raise_fn)dlsym(RTLD_NEXT, "_Unwind_RaiseException");
  atomic_fetch_add_explicit(&counts[2], 1, memory_order_relaxed);
  return real(exception);
}
