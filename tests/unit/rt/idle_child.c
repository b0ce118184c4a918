// A child that does nothing but wait to be killed, for the tests that start
// children by the thousand only to stop them: built without the sanitizers
// and linked statically, it costs its exec and a few pages, where a `sleep`
// would load the dynamic linker, its libraries and the locale before
// waiting. Started with no arguments; never ends on its own.
//
// On x86-64 it has no C library at all (linked with -nostdlib, see
// CMakeLists.txt): without the static C library's own start-up (its
// tunables, CPU feature probes, relocations and thread set-up, with their
// system calls and page faults) the runtime-stop tests take about a third
// less CPU.
#if defined(__x86_64__)

void _start(void) __attribute__((noreturn));

void _start(void) {
  for (;;) __asm__ volatile("syscall" : : "a"(34 /* pause */) : "rcx", "r11", "memory");
}

#else

#include <unistd.h>

int main(void) {
  for (;;) pause();
}

#endif
