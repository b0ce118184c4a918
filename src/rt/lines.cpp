/*
 * Reads newline-framed lines from a pipe into one string buffer. `start_` marks the bytes already
 * handed out and `scanned_` the bytes after it known to hold no newline, so each search resumes
 * where the last one stopped. next_view either finds a line in hand or compacts the buffer and
 * reads another chunk. A too-long line sets `skipping_`, and its bytes are dropped across calls
 * until its newline. next copies the view, and write_line sends the line and "\n" as one
 * async_write of two buffers.
 */
#include "rt/lines.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace jov::rt {

namespace asio = boost::asio;

std::string LineError::message() const {
  switch (kind) {
    case Kind::end_of_stream:
      return "end of stream";
    case Kind::too_long:
      return "line too long";
    case Kind::io:
      return error.message();
  }
  return "line error";
}

LineReader::LineReader(asio::readable_pipe pipe, std::size_t max_line, std::size_t read_chunk)
    : pipe_(std::move(pipe)), max_line_(max_line), read_chunk_(read_chunk == 0 ? default_read_chunk : read_chunk) {}

bool LineReader::ready() const {
  if (ended_) return true;
  if (skipping_) return false;  // the rest of a long line comes first
  return buf_.find('\n', start_ + scanned_) != std::string::npos;
}

asio::awaitable<std::expected<std::string, LineError>> LineReader::next() {
  auto line = co_await next_view();
  if (!line) co_return std::unexpected(line.error());
  co_return std::string(*line);
}

void LineReader::consume(std::size_t n) {
  start_ += n;
  scanned_ = 0;
}

void LineReader::give_back_memory() {
  // With the default 8192-byte chunk, kept is 65536. A buffer of 1 MiB capacity holding 100 bytes
  // is then replaced by one reserving 8292.
  const std::size_t kept = std::max(kKeptBytes, 4 * read_chunk_);
  if (buf_.capacity() <= kept) return;
  const std::size_t held = buf_.size() - start_;
  if (held >= buf_.capacity() / 4) return;
  std::string smaller;
  smaller.reserve(held + read_chunk_);
  smaller.append(buf_, start_, held);
  buf_.swap(smaller);
  start_ = 0;
}

asio::awaitable<std::expected<std::string_view, LineError>> LineReader::next_view() {
  // The view handed out last is no longer in use.
  give_back_memory();
  for (;;) {
    const std::size_t nl = buf_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      const std::size_t length = nl - start_;
      const std::size_t begin = start_;
      // This newline ends the rest of a too-long line already reported, so that tail is dropped
      // and the search goes on.
      const bool skipped = std::exchange(skipping_, false);
      consume(length + 1);
      if (skipped) continue;
      // The limit can be passed here too, when the newline comes in the same chunk as the excess.
      // The line is then consumed whole and no skipping is needed.
      if (length > max_line_) co_return std::unexpected(LineError{LineError::Kind::too_long, {}});
      co_return std::string_view(buf_).substr(begin, length);
    }
    scanned_ = buf_.size() - start_;
    // While skipping, each chunk is dropped as it arrives, so memory stays near one chunk.
    if (skipping_) {
      buf_.clear();
      start_ = scanned_ = 0;
    } else if (scanned_ > max_line_) {
      skipping_ = true;
      buf_.clear();
      start_ = scanned_ = 0;
      co_return std::unexpected(LineError{LineError::Kind::too_long, {}});
    }
    if (ended_) {
      // After an io error the buffer is cleared as well, so every later call lands here.
      if (scanned_ == 0) co_return std::unexpected(LineError{LineError::Kind::end_of_stream, {}});
      // The last line stays in the buffer until the next call, which finds
      // nothing after it.
      const std::size_t begin = start_;
      start_ = buf_.size();
      scanned_ = 0;
      co_return std::string_view(buf_).substr(begin);
    }

    // Compacting before each read keeps only the bytes not yet handed out.
    if (start_ > 0) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    buf_.resize(old + read_chunk_);
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf_.data() + old, read_chunk_),
                                                  asio::as_tuple(asio::use_awaitable));
    // Trims the buffer to the bytes actually read, which may be none on an error.
    buf_.resize(old + n);
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) {
      ended_ = true;
    } else if (ec) {
      ended_ = true;
      buf_.clear();
      start_ = scanned_ = 0;
      co_return std::unexpected(LineError{LineError::Kind::io, ec});
    }
  }
}

asio::awaitable<std::expected<void, std::error_code>> write_line(asio::writable_pipe& pipe, std::string_view line,
                                                                  std::size_t* sent) {
  const std::array<asio::const_buffer, 2> parts{asio::buffer(line), asio::buffer("\n", 1)};
  auto [ec, n] = co_await asio::async_write(pipe, parts, asio::as_tuple(asio::use_awaitable));
  // `n` counts the bytes written even when the write failed or was cancelled.
  if (sent != nullptr) *sent = n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(std::error_code(ec));
  co_return std::expected<void, std::error_code>{};
}

}  // namespace jov::rt
