// The newest lines of an agent's standard error, kept to quote when the
// agent fails. One implementation under both protocols; what differs is a
// policy value:
//
//   Codex: kCodexStderrTail (40 lines, each cut to 512 bytes, 4096 bytes together)
//   ACP:   kAcpStderrTail (20 lines, each cut to 512 characters)
//
// Lines come from `drain_stderr_lines` (providers/stderr_lines.h), already
// cleaned; `push` still replaces ill-formed UTF-8, so the tail is always
// text. Memory is bounded by the policy whatever the agent writes.
//
// Threads: every member may be called from any thread; one mutex guards the
// lines, held only to append or to copy.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace jov::providers {

struct StderrTailPolicy {
  enum class Unit { bytes, chars };
  std::size_t lines = 0;       // the newest lines kept
  std::size_t line_limit = 0;  // a longer line is cut (at a character boundary) and ends in "…"
  Unit line_unit = Unit::bytes;
  // While the kept lines, each with its newline, hold more bytes than this,
  // the oldest goes (the newest always stays); 0: no such bound.
  std::size_t total_bytes = 0;
};

inline constexpr StderrTailPolicy kCodexStderrTail{40, 512, StderrTailPolicy::Unit::bytes, 4096};
inline constexpr StderrTailPolicy kAcpStderrTail{20, 512, StderrTailPolicy::Unit::chars, 0};

class StderrTail {
 public:
  explicit StderrTail(StderrTailPolicy policy) : policy_(policy) {}

  // Appends one line under the policy, dropping the oldest as it says.
  void push(std::string_view line);
  // The kept lines joined with "\n"; empty when none.
  std::string joined() const;
  // The same cut to its first `max_chars` characters.
  std::string joined(std::size_t max_chars) const;

 private:
  std::string cut(std::string_view line) const;

  const StderrTailPolicy policy_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;  // of lines_, each with its newline
};

}  // namespace jov::providers
