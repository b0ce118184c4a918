// The reservation of event sequence numbers, kept in `<data>/hub-seq`.
//
// Each start reserves the next block of 2^32 numbers: the file holds the
// last number of the block reserved by the last start (decimal and one
// newline). The new value is written to "hub-seq.tmp", flushed, renamed over
// "hub-seq" and the directory flushed, all before the hub exists, so no
// number is handed out twice even across a crash or a power loss. The file
// is read as a regular file of at most 4 KiB, never through a link and never
// waiting on a FIFO. Runs on the start-up thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace jov::server::daemon {

inline constexpr std::uint64_t kBlock = std::uint64_t{1} << 32;

// The first number of this run: the stored value plus 1 (a missing or blank
// file counts as 0). Fails with "{path} does not contain a u64 sequence" for
// anything but an optional "+" and decimal digits fitting 64 bits, with
// "hub sequence overflow" when another block would not fit, "{path} is a
// symbolic link", "{path} is not a regular file" or "{path} is larger than
// 4096 bytes" for what is not a file to read, and with the OS text when a
// read, write or rename fails (a temporary file may then stay).
base::Result<std::uint64_t> reserve_first_seq(const std::filesystem::path& data_dir);

}  // namespace jov::server::daemon
