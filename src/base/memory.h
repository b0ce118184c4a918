// Handing freed heap memory back to the system.
#pragma once

namespace jov::base {

// Asks the allocator to return the free pages of its heaps to the system,
// after a large temporary (a whole workspace read once) is let go; long-lived
// processes otherwise keep such peaks resident. Any thread; costs a walk of
// the free lists, so call it after a rare event, not per request. Does
// nothing where the C library has no such call.
void release_free_memory();

}  // namespace jov::base
