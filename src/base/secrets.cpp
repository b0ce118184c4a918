/*
 * Wraps libsodium for randomness, Base64, SHA-256 and constant-time comparison. Every public
 * function that calls libsodium first runs `ensure_sodium`, so initialisation happens before any
 * use. The private `encode` and `decode` serve both Base64 alphabets, chosen by the libsodium
 * variant constant.
 */
#include "base/secrets.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"

namespace jov::base {
namespace {

// `call_once` runs `sodium_init` once even when threads race on first use; a failed init aborts
// instead of returning.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) {
      log_line("cannot initialise libsodium; aborting");
      std::abort();
    }
  });
}

std::string encode(std::string_view bytes, int variant) {
  ensure_sodium();
  // Includes room for the terminating NUL that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  // Drops the NUL that `sodium_base64_encoded_len` counted and libsodium wrote.
  out.pop_back();
  return out;
}

std::optional<std::string> decode(std::string_view text, int variant) {
  ensure_sodium();
  // Each 4 characters decode to at most 3 bytes; the extra 3 cover a final unpadded group. For
  // example, 6 characters get 6 bytes of room and decode to 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t out_len = 0;
  // A null end pointer makes libsodium reject the input unless all of it is
  // consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        /*ignore=*/nullptr, &out_len,
                        /*b64_end=*/nullptr, variant) != 0) {
    return std::nullopt;
  }
  // Shrinks the buffer to the bytes actually written.
  out.resize(out_len);
  return out;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  ensure_sodium();
  std::string out(n, '\0');
  randombytes_buf(out.data(), out.size());
  return out;
}

std::uint64_t random_u64() {
  ensure_sodium();
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

std::uint32_t random_below(std::uint32_t n) {
  ensure_sodium();
  return randombytes_uniform(n);
}

std::string base64url_nopad(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING); }

std::string base64_std(std::string_view bytes) { return encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::optional<std::string> base64_std_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::optional<std::string> base64url_nopad_decode(std::string_view text) {
  return decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string sha256(std::string_view data) {
  ensure_sodium();
  std::string out(crypto_hash_sha256_BYTES, '\0');
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                     data.size());
  return out;
}

std::string sha256_hex(std::string_view data) {
  const std::string digest = sha256(data);
  std::string hex(digest.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  hex.pop_back();
  return hex;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the length leaks through timing.
  if (a.size() != b.size()) return false;
  // Two empty inputs are equal without touching libsodium.
  if (a.empty()) return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace jov::base
