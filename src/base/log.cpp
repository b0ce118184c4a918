#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace jov::base {
namespace {

std::mutex prefix_mutex;
std::string& prefix_storage() {
  static std::string prefix = "vize: ";
  return prefix;
}

// Writes `line` to standard error. One call suffices except when the kernel
// interrupts or shortens the write, which it does not do for a short line on
// a terminal, pipe or file.
void write_stderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void emit(std::string_view marker, std::string_view text) {
  std::string line;
  {
    std::lock_guard lock(prefix_mutex);
    const std::string& prefix = prefix_storage();
    line.reserve(prefix.size() + marker.size() + text.size() + 1);
    line += prefix;
  }
  line += marker;
  line += text;
  line += '\n';
  write_stderr(line);
}

}  // namespace

void set_log_prefix(std::string prefix) {
  std::lock_guard lock(prefix_mutex);
  prefix_storage() = std::move(prefix);
}

void log_line(std::string_view text) { emit({}, text); }

void log_warning(std::string_view text) { emit("warning: ", text); }

}  // namespace jov::base
