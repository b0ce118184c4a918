// Newline-framed text over pipes: a bounded line reader and a line writer.
//
//   rt::LineReader reader(std::move(stdout_pipe), 4 << 20);
//   for (;;) {
//     auto line = co_await reader.next();
//     if (line) { handle(*line); continue; }
//     if (line.error().kind == rt::LineError::Kind::too_long) continue;   // or stop
//     break;                                          // end_of_stream or io
//   }
//
// A line ends at "\n", which is removed (a "\r" before it is kept; callers
// that speak CRLF strip it). A last line without "\n" is still delivered when
// the stream ends. A line longer than `max_line` bytes (without its "\n") is
// never buffered whole: next() reports too_long as soon as the limit is
// passed, and the following next() first discards the rest of that line.
// end_of_stream and io errors are final: every later next() reports
// end_of_stream.
//
// Reads take up to `read_chunk` bytes at once (8 KiB unless given). A reader
// that hands lines on in batches reads large chunks, takes each line as a
// view (next_view) and asks ready() whether the next line is already in hand
// before it lets the batch go.
//
// Memory: the buffer grows to hold the longest line in hand (up to
// `max_line`), and gives that back once the line is handled: at the next
// call, a buffer grown past `kKeptBytes` (or four read chunks, whichever is
// more) that holds less than a quarter of its size is replaced by one just
// large enough for what it holds. So one huge line does not keep its memory
// for as long as the reader lives.
//
// Cancellation (task abort) throws operation_aborted at the await, like every
// wait in rt. A LineReader belongs to one task; it owns its pipe.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace jov::rt {

struct LineError {
  enum class Kind {
    end_of_stream,  // the writer closed its end and every line was delivered
    too_long,       // one line passed the limit; it is skipped
    io,             // reading failed (`error`)
  };
  Kind kind;
  std::error_code error;
  std::string message() const;
};

class LineReader {
 public:
  static constexpr std::size_t default_read_chunk = 8192;
  // A buffer no larger than this (or four read chunks) is kept as it is.
  static constexpr std::size_t kKeptBytes = 64 * 1024;

  LineReader(boost::asio::readable_pipe pipe, std::size_t max_line, std::size_t read_chunk = default_read_chunk);

  boost::asio::awaitable<std::expected<std::string, LineError>> next();
  // The same, as a view into the reader's buffer: valid until the next call.
  boost::asio::awaitable<std::expected<std::string_view, LineError>> next_view();
  // True when the next call completes without reading: a whole line (or the
  // end of the stream) is already in hand.
  bool ready() const;
  // The bytes the reader's buffer holds allocated (its capacity).
  std::size_t held_bytes() const { return buf_.capacity(); }

 private:
  void consume(std::size_t n);
  // Lets go of a buffer that grew for a line already handed out.
  void give_back_memory();

  boost::asio::readable_pipe pipe_;
  std::size_t max_line_;
  std::size_t read_chunk_;
  std::string buf_;
  std::size_t start_ = 0;    // bytes of buf_ already handed out
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no newline
  bool skipping_ = false;    // discarding the rest of a too-long line
  bool ended_ = false;       // no more bytes will come
};

// Writes `line` and then "\n". The caller keeps `pipe` and `line` alive until
// it completes; a failed write (EPIPE once the reader is gone) is returned.
// Cancellation throws operation_aborted and may leave a partial line behind.
// Given `sent`, it is set to the bytes that went into the pipe however the
// write ends (a failure or a cancellation included): 0 means the reader
// never saw any of the line.
boost::asio::awaitable<std::expected<void, std::error_code>> write_line(boost::asio::writable_pipe& pipe,
                                                                        std::string_view line,
                                                                        std::size_t* sent = nullptr);

}  // namespace jov::rt
