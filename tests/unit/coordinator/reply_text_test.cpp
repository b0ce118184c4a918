// The reply under construction: what it joins, and what its appends cost.
//
// This file replaces the global operator new of the whole test binary
// (counting_new.h).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "coordinator/reply_text.h"
#include "counting_new.h"

namespace jov::coordinator {
namespace {

constexpr std::size_t kBlock = ReplyText::kBlockBytes;

// A text of `n` bytes whose every position differs from its neighbours',
// so that a lost, doubled or misplaced piece shows.
std::string reply_bytes(std::size_t n, std::size_t from = 0) {
  std::string text(n, '\0');
  for (std::size_t k = 0; k < n; ++k) text[k] = static_cast<char>('a' + (from + k) % 23);
  return text;
}

TEST(ReplyText, TakeGivesBackTheDeltasJoinedInOrder) {
  struct Case {
    const char* name;
    std::vector<std::size_t> deltas;  // sizes, in order
  };
  const std::vector<Case> cases = {
      {"nothing", {}},
      {"empty deltas only", {0, 0}},
      {"a few bytes at a time", std::vector<std::size_t>(5000, 3)},
      {"one block exactly", {kBlock}},
      {"one byte past a block", {kBlock, 1}},
      {"deltas across block edges", {kBlock - 7, 100, kBlock - 50, 0, 2 * kBlock + 13}},
      {"one delta of several blocks", {3 * kBlock + 5}},
      {"many long deltas", std::vector<std::size_t>(40, 100 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyText reply;
    std::string expected;
    for (std::size_t size : c.deltas) {
      const std::string delta = reply_bytes(size, expected.size());
      reply.append(delta);
      expected += delta;
      ASSERT_EQ(reply.size(), expected.size());
    }
    EXPECT_EQ(reply.empty(), expected.empty());
    const std::string taken = reply.take();
    EXPECT_TRUE(taken == expected) << "sizes " << taken.size() << " and " << expected.size();
    EXPECT_TRUE(reply.empty());
    EXPECT_EQ(reply.take(), "");
    // It can be filled again.
    reply.append("again");
    EXPECT_EQ(reply.take(), "again");
  }
}

TEST(ReplyText, AMovedFromReplyIsEmpty) {
  // By construction and by assignment, from a reply of one block and of
  // several: the text goes whole, and the source keeps neither its blocks
  // nor its size (a later append starts afresh).
  for (const std::size_t size : {std::size_t{5}, 2 * kBlock + 3}) {
    SCOPED_TRACE(size);
    for (const bool assigned : {false, true}) {
      SCOPED_TRACE(assigned ? "assigned" : "constructed");
      ReplyText from;
      from.append(reply_bytes(size));
      auto moved = [&] {
        if (!assigned) return ReplyText(std::move(from));
        ReplyText to;
        to.append("old");
        to = std::move(from);
        return to;
      };
      ReplyText to = moved();
      EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the subject
      EXPECT_EQ(from.size(), 0u);
      EXPECT_EQ(from.take(), "");
      from.append("again");
      EXPECT_EQ(from.size(), 5u);
      EXPECT_EQ(from.take(), "again");
      EXPECT_EQ(to.size(), size);
      EXPECT_TRUE(to.take() == reply_bytes(size));
    }
  }
}

TEST(ReplyText, AnAppendCopiesOnlyItsDelta) {
  // 24 MiB in deltas of 100 KiB, as a long reply arrives: no allocation is
  // ever larger than a block, so no append moves what came before it (a
  // string would have copied the whole reply at each doubling of its room).
  const std::string delta = reply_bytes(100 * 1024);
  const std::size_t deltas = 24 * kBlock / delta.size();
  ReplyText reply;
  std::size_t largest = 0;
  std::size_t bytes = 0;
  {
    AllocationCount count;
    for (std::size_t k = 0; k < deltas; ++k) reply.append(delta);
    largest = count.largest();
    bytes = count.bytes();
  }
  EXPECT_LE(largest, kBlock + 1);
  // Each byte is written once, plus the first block's growth and the list
  // of blocks.
  EXPECT_LE(bytes, deltas * delta.size() + 2 * kBlock + 64 * sizeof(std::string));
  EXPECT_EQ(reply.take().size(), deltas * delta.size());

  std::string grown;
  {
    AllocationCount count;
    for (std::size_t k = 0; k < deltas; ++k) grown += delta;
    largest = count.largest();
  }
  EXPECT_GT(largest, 16 * kBlock) << "a single string, for comparison";
}

TEST(ReplyText, AReplyOfOneBlockIsMovedOutWhole) {
  ReplyText reply;
  reply.append(reply_bytes(kBlock / 2));
  reply.append(reply_bytes(kBlock / 2, kBlock / 2));
  AllocationCount count;
  const std::string taken = reply.take();
  EXPECT_EQ(count.calls(), 0u);
  EXPECT_EQ(taken, reply_bytes(kBlock));
}

}  // namespace
}  // namespace jov::coordinator
