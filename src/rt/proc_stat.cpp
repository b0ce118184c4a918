#include "rt/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace jov::rt {

namespace {

// A small /proc file whole (they are well under a page), or nullopt.
std::optional<std::string> read_small(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(1024, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(size);
  return text;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_small(fmt::format("/proc/{}/stat", pid).c_str());
  if (!text) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice num_threads
  // itrealvalue starttime ...": comm may hold spaces and parentheses, so the
  // fields are counted from the last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  ProcStat stat;
  int field = 2;  // the one just read: comm
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto stop = rest.find(' ');
    const std::string_view word = rest.substr(0, stop);
    ++field;
    if (field == 3) {
      stat.state = word.empty() ? '?' : word[0];
    } else if (field == 5) {
      if (std::from_chars(word.data(), word.data() + word.size(), stat.pgid).ec != std::errc()) return std::nullopt;
    } else if (field == 22) {
      if (std::from_chars(word.data(), word.data() + word.size(), stat.start_ticks).ec != std::errc()) {
        return std::nullopt;
      }
      return stat;
    }
    if (stop == std::string_view::npos) break;
    rest.remove_prefix(stop);
  }
  return std::nullopt;
}

std::optional<std::string> boot_id() {
  auto text = read_small("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return text;
}

}  // namespace jov::rt
