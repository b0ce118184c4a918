// The text of a running turn's reply, built from its deltas as they arrive.
//
// It is kept in blocks of at most `kBlockBytes` that never move once
// written: an append copies the delta and nothing else, however long the
// reply has grown. A single growing string would copy everything received
// so far into a fresh block each time its room doubles, and a task holding
// a reply of many megabytes would stop for that copy (and for the first
// touch of the fresh memory) between two of its inputs. `take` joins the
// blocks once, at the turn's end; a reply that fits one block (almost every
// reply) is moved out whole.
//
// Ownership: a value type that owns its blocks; a moved-from one is empty.
// Thread-safety: none; one task owns it. Failure: allocation failure throws std::bad_alloc, as a
// string's append would.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jov::coordinator {

class ReplyText {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;

  ReplyText() = default;
  // The text goes with its blocks; the source is left empty.
  ReplyText(ReplyText&& other) noexcept
      : blocks_(std::exchange(other.blocks_, {})), size_(std::exchange(other.size_, 0)) {}
  ReplyText& operator=(ReplyText&& other) noexcept {
    blocks_ = std::exchange(other.blocks_, {});
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  ReplyText(const ReplyText&) = default;
  ReplyText& operator=(const ReplyText&) = default;

  void append(std::string_view text);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The whole text, in one string; leaves this empty. The blocks are given
  // back as they are copied, so the text is held at most once more than
  // one block.
  std::string take();

 private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

}  // namespace jov::coordinator
