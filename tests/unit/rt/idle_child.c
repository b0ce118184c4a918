// A child that does nothing but wait to be killed, for the tests that start
// children by the thousand only to stop them: linked statically and built
// without the sanitizers, it costs its exec and a few pages, where a
// `sleep` would load the dynamic linker, its libraries and the locale
// before waiting. Started with no arguments; never ends on its own.
#include <unistd.h>

int main(void) {
  for (;;) pause();
}
