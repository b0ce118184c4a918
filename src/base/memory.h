// Handing freed heap memory back to the system.
#pragma once

#include <cstddef>
#include <vector>

namespace jov::base {

// Asks the allocator to return the free pages of its heaps to the system,
// after a large temporary (a whole workspace read once) is let go; long-lived
// processes otherwise keep such peaks resident. Any thread; costs a walk of
// the free lists, so call it after a rare event, not per request. Does
// nothing where the C library has no such call.
void release_free_memory();

// Blocks from this size up are worth `prefault` (the allocator gives them
// mappings of their own, fresh from the system: see below).
inline constexpr std::size_t kPrefaultBytes = std::size_t{256} * 1024;

// Makes the whole pages of [p, p + bytes) resident and writable at once,
// for a large fresh block about to be written whole (a reply joined, an
// event rendered): otherwise each page faults on its first write, and on a
// virtual machine a fault costs an exit to the hypervisor (about 3 ms per
// MiB against 0.25 ms for one call over the lot). Does nothing below
// kPrefaultBytes or where the system lacks the call (Linux before 5.14);
// a failure only leaves the faults to come. Any thread.
void prefault(void* p, std::size_t bytes);

// Sets the allocator up for a long-lived server: blocks of 256 KiB and more
// get their own mappings, which go back to the system when freed. (glibc
// otherwise raises that threshold each time such a block is freed, up to
// 32 MiB, after which a large response or rendering stays in a heap and
// keeps its pages after it is gone.) Call once at start, before threads run.
void tune_allocator_for_server();

// Empties a list kept between uses for its capacity, and gives back the
// capacity beyond `room` elements: a rare large batch (a replay) must not
// leave every long-lived holder at its peak size.
template <class T>
void clear_keeping_room(std::vector<T>& list, std::size_t room) {
  list.clear();
  if (list.capacity() <= room) return;
  std::vector<T> small;
  small.reserve(room);
  list.swap(small);
}

}  // namespace jov::base
