// The process logger.
//
// Every line goes to standard error (file descriptor 2) as
// `{prefix}{text}\n`, where the prefix is "vize: " unless changed with
// set_log_prefix(). Each line is handed to the kernel in a single write(2)
// call, so lines logged concurrently by different threads (or processes
// sharing the descriptor) do not interleave. Write failures are ignored:
// there is nowhere left to report them.
//
// All functions are thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace jov::base {

// Replaces the prefix of all following lines, e.g. "vize pair: ".
void set_log_prefix(std::string prefix);

// Writes `{prefix}{text}\n`. `text` should not contain a newline.
void log_line(std::string_view text);

// Writes `{prefix}warning: {text}\n`.
void log_warning(std::string_view text);

// fmt-style forms of log_line() and log_warning(); the format string is
// checked at compile time.
template <class... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  log_warning(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace jov::base
