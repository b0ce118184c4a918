// Reading an agent program's standard error for the tail quoted in messages.
//
//   tasks.spawn(drain_stderr_lines(std::move(err), [tail](std::string line) { tail->push(line); }), "stderr");
//
// Every agent session and probe keeps a short tail of its child's stderr and
// quotes it when the child fails ("codex app-server is gone: ... (stderr:
// ...)", "ACP connection failed: ...; stderr: ..."). This is the one reader
// of that stream:
// - bounded: a line is read whole only up to kStderrMaxLine bytes; a longer
//   one is skipped as it streams past, never buffered, so an agent that
//   writes without end (with or without newlines) cannot grow the daemon;
// - never stopping early: it reads to the end of the stream, since an agent
//   whose stderr nobody reads dies of SIGPIPE or blocks on its next log line;
// - cleaned: each line goes through `message_text` before it is handed on,
//   and blank lines are left out.
//
// Threads: `drain_stderr_lines` runs as one task and calls `push` on it;
// `message_text` is pure and thread-safe. Failure: a read error ends the
// drain as the end of the stream does; nothing is reported.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

namespace jov::providers {

// The longest stderr line read whole (64 KiB).
inline constexpr std::size_t kStderrMaxLine = 64 * 1024;

// `raw` as text fit to quote in a message: invalid UTF-8 replaced by U+FFFD;
// terminal control sequences removed (ESC [ ... colours and cursor moves,
// ESC ] ... titles and links up to BEL or ESC \, other ESC sequences, and
// their one-character C1 forms); every other control character removed
// except the tab; trailing white space trimmed.
std::string message_text(std::string_view raw);

// Reads `pipe` to its end and hands each non-blank line, cleaned, to `push`
// (a "\r" before the newline goes with it).
boost::asio::awaitable<void> drain_stderr_lines(boost::asio::readable_pipe pipe,
                                                std::function<void(std::string)> push);

}  // namespace jov::providers
