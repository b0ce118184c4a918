// Randomness, encodings and hashing for tokens and other secrets, on top of
// libsodium.
//
// libsodium is initialised on first use (once, thread-safely); if that fails
// the process cannot make secrets safely and aborts with a message on
// standard error. Apart from that nothing here fails except the decoders,
// which return nullopt on malformed input. All functions are thread-safe.
//
// Byte strings are carried in std::string / std::string_view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jov::base {

// `n` bytes from the operating system's CSPRNG.
std::string random_bytes(std::size_t n);

// A uniformly random 64-bit value.
std::uint64_t random_u64();

// A uniformly random value in [0, n), without modulo bias. Returns 0 when
// `n` is 0 or 1.
std::uint32_t random_below(std::uint32_t n);

// Base64 with the URL-safe alphabet ('-', '_') and no '=' padding.
std::string base64url_nopad(std::string_view bytes);

// Base64 with the standard alphabet ('+', '/') and '=' padding.
std::string base64_std(std::string_view bytes);

// Strict decoders for the two forms above: nullopt on any character outside
// the alphabet (whitespace included), wrong or missing padding, or non-zero
// trailing bits.
std::optional<std::string> base64_std_decode(std::string_view text);
std::optional<std::string> base64url_nopad_decode(std::string_view text);

// SHA-256 of `data`: 32 raw bytes.
std::string sha256(std::string_view data);

// SHA-256 of `data` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

// Compares in time that depends only on the length, not on where the inputs
// differ. Different lengths compare unequal (the length itself is not
// treated as secret).
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace jov::base
