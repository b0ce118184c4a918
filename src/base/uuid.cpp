#include "base/uuid.h"

#include <array>
#include <cstddef>

#include <sodium.h>

#include "base/secrets.h"

namespace jov::base {
namespace {

// Identifiers are drawn in bulk: libsodium's generator is a system call per
// request, which dominates reading thousands of records. Each thread keeps
// its own pool, so no locking. Identifiers are names, not secrets.
class RandomPool {
 public:
  void take16(unsigned char* out) {
    if (used_ == pool_.size()) {
      random_bytes(0);  // makes sure libsodium is initialised
      randombytes_buf(pool_.data(), pool_.size());
      used_ = 0;
    }
    for (std::size_t i = 0; i < 16; ++i) out[i] = pool_[used_ + i];
    // Consumed bytes are wiped so a copy of the process never sees them again.
    sodium_memzero(pool_.data() + used_, 16);
    used_ += 16;
  }

 private:
  std::array<unsigned char, 4096> pool_{};
  std::size_t used_ = pool_.size();
};

}  // namespace

std::string uuid_v4() {
  thread_local RandomPool pool;
  unsigned char bytes[16];
  pool.take16(bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t o = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;
    out[o++] = kHex[bytes[i] >> 4];
    out[o++] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace jov::base
