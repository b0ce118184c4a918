// A socket write that carries its own deadline.
//
// watched_write() sends every byte of a buffer list; beside the write runs a
// watchdog that closes the socket (which ends the write) when the write has
// moved no byte for `stall`, or when `*finish_by` passes. `*finish_by` is
// read at every wake-up of the watchdog, which wakes at least every `stall`:
// its owner may move it earlier while the write runs (a stream whose end is
// decided does), and the write is cut off no later than `stall` after the
// moment it passed. With a zero `stall` only `finish_by` bounds the write,
// read when the write starts.
//
// Both the serving of ordinary answers (connection.cpp) and event streams
// (sse_writer.cpp) write through this, so no write of the server waits for
// a client that takes nothing.
//
// Concurrency: runs on the socket's strand (the connection's task), as the
// write and the watchdog of one parallel group. The caller decides whether
// the write may be cancelled from outside; the watchdog is ended by the
// group. Failure is a value.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <vector>

namespace jov::http::detail {

enum class WriteOutcome {
  done,       // every byte went out
  failed,     // the write failed (the client went away, the socket closed)
  timed_out,  // the deadline passed: the socket is closed
};

// `buffers` is consumed as it goes out (what is left was not sent).
boost::asio::awaitable<WriteOutcome> watched_write(boost::asio::ip::tcp::socket& socket,
                                                   std::vector<boost::asio::const_buffer>& buffers,
                                                   std::chrono::steady_clock::duration stall,
                                                   const std::chrono::steady_clock::time_point* finish_by = nullptr);

// Drops the first `n` bytes of `buffers`.
void consume_buffers(std::vector<boost::asio::const_buffer>& buffers, std::size_t n);

}  // namespace jov::http::detail
