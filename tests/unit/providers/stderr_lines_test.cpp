// The stderr reader every agent session and probe uses: what a line becomes
// before it is quoted in a message, and what is kept of a stream.
#include "providers/stderr_lines.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/readable_pipe.hpp>
#include <gtest/gtest.h>

#include "base/text.h"
#include "rt/runtime.h"
#include "test_util.h"

namespace jov::providers {
namespace {

TEST(StderrLines, MessageTextDropsTerminalControlsAndBadBytes) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain words", "plain words"},
      {"\x1b[1;31merror\x1b[0m: no model", "error: no model"},           // SGR colours
      {"\x1b[2K\x1b[1Gprogress 50%", "progress 50%"},                     // erase line, cursor column
      {"\x1b[?25lhidden cursor\x1b[?25h", "hidden cursor"},                // private parameters
      {"\x1b]0;window title\x07" "after", "after"},                        // OSC ended by BEL
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},               // OSC 8 hyperlink, ended by ST
      {"\x1b(Bcharset", "charset"},                                       // designate a character set
      {"\xc2\x9b" "31mc1 csi\xc2\x9b" "0m", "c1 csi"},                    // the one-character CSI
      {"bell\x07 and\x08 back\x7f", "bell and back"},                     // other C0 controls, DEL
      {"tab\tkept  \t ", "tab\tkept"},                                    // trailing white space trimmed
      {"bad \xff\xfe byte", "bad \xef\xbf\xbd\xef\xbf\xbd byte"},         // U+FFFD each
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},           // text beyond ASCII kept
      {"cut off \x1b[", "cut off"},                                      // an unfinished sequence
      {"\x1b[31m\x1b[0m", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(message_text(c.raw), c.want) << base::quoted(c.raw);
}

// Writes `bytes` into a pipe from a thread of its own (a pipe holds only
// 64 KiB) and drains the other end.
std::vector<std::string> drained(rt::Runtime& rt, std::string bytes) {
  int fds[2];
  if (::pipe(fds) != 0) return {"<pipe failed>"};
  std::thread writer([fd = fds[1], bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::string> lines;
  auto body = [&]() -> boost::asio::awaitable<void> {
    boost::asio::readable_pipe pipe(rt.executor(), fds[0]);
    std::function<void(std::string)> push = [&](std::string line) { lines.push_back(std::move(line)); };
    co_await drain_stderr_lines(std::move(pipe), std::move(push));
  };
  auto ran = test::run_on(rt, body());
  writer.join();
  if (!ran) return {ran.error()};
  return lines;
}

TEST(StderrLines, OverlongLinesAreSkippedAndTheRestIsCleaned) {
  rt::Runtime rt(1);
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one\r\n\n   \ntwo", {"one", "two"}},
      {std::string(kStderrMaxLine, 'x') + "\nok\n", {std::string(kStderrMaxLine, 'x'), "ok"}},
      // An agent that writes megabytes without a newline: the line is never
      // held, and what follows it still comes.
      {std::string(8 << 20, 'x') + "\n\x1b[31mfatal\x1b[0m: out of tokens\n", {"fatal: out of tokens"}},
      {"last words\n" + std::string(8 << 20, 'y'), {"last words"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drained(rt, c.bytes), c.want) << c.bytes.size() << " bytes";
  }
}

}  // namespace
}  // namespace jov::providers
