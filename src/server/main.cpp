// Entry point of the vize daemon.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "buildinfo/buildinfo.h"

int main(int argc, char** argv) {
  // A -V or --version anywhere among the arguments prints the version line and exits 0.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-V" || arg == "--version") {
      std::printf("%.*s\n", static_cast<int>(jov::buildinfo::version_line().size()),
                  jov::buildinfo::version_line().data());
      return 0;
    }
  }
  // Otherwise nothing runs: the process exits 1 after this note.
  std::fprintf(stderr, "vize: the daemon is not available in this build yet; try `vize --version`\n");
  return 1;
}
