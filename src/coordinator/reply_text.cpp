#include "coordinator/reply_text.h"

#include <algorithm>
#include <utility>

#include "base/memory.h"

namespace jov::coordinator {
namespace {

// Room for `bytes` in an empty string, made resident at once: the room is
// about to be written whole.
void reserve_fresh(std::string& text, std::size_t bytes) {
  text.reserve(bytes);
  base::prefault(text.data(), text.capacity());
}

}  // namespace

void ReplyText::append(std::string_view text) {
  size_ += text.size();
  while (!text.empty()) {
    if (blocks_.empty() || blocks_.back().size() == kBlockBytes) {
      blocks_.emplace_back();
      // A second block means a long reply: its room is taken whole at once,
      // and made resident, since it will be filled.
      if (blocks_.size() > 1) reserve_fresh(blocks_.back(), kBlockBytes);
    }
    std::string& last = blocks_.back();
    const std::size_t n = std::min(text.size(), kBlockBytes - last.size());
    // The first block grows as a string does, but never past one block (a
    // string's own growth would double its room past it).
    if (last.capacity() < last.size() + n) {
      std::string grown;
      reserve_fresh(grown, std::min(std::max(2 * last.capacity(), last.size() + n), kBlockBytes));
      grown += last;
      last.swap(grown);
    }
    last.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

std::string ReplyText::take() {
  std::vector<std::string> blocks = std::exchange(blocks_, {});
  const std::size_t size = std::exchange(size_, 0);
  if (blocks.empty()) return {};
  if (blocks.size() == 1) return std::move(blocks.front());
  std::string whole;
  reserve_fresh(whole, size);
  for (std::string& block : blocks) {
    whole += block;
    std::string().swap(block);
  }
  return whole;
}

}  // namespace jov::coordinator
