// What reading a reply costs in memory: the mention reader and the post
// guard's digest allocate the same for a text of a million "@" words as for
// one of ten, whatever the words name.
//
// This file replaces the global operator new of the whole test binary
// (counting_new.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/rules/team.h"
#include "core/rules/team_guard.h"
#include "counting_new.h"

namespace jov::core::team {
namespace {

std::string alloc_repeat(const std::string& word, std::size_t times) {
  std::string text;
  text.reserve(word.size() * times);
  for (std::size_t k = 0; k < times; ++k) text += word;
  return text;
}

const std::vector<MentionCandidate> kAllocCandidates = {
    {AgentId("alice"), "Alice"}, {AgentId("bob"), "Bob"},   {AgentId("dana1"), "Dana"},
    {AgentId("dana2"), "dana"},  {AgentId("pro"), "Prop"},  {AgentId("lilei"), "李雷"},
};

TEST(MentionAllocations, AMillionWordsCostWhatTenDo) {
  // Words an agent's reply may repeat: a handle naming nobody, a decorator
  // (whose first letters are a name's), an agent, a shared name, everyone,
  // other servers, e-mail addresses, and no "@" at all.
  const std::vector<std::string> words = {
      "@x ",     "@property\n", "@alice ", "@dana ", "@all ", "@x@host ", "@bob@h ",
      "a@b.c ",  "@李雷 ",      "@李雷x ", "plain ", "@ ",
  };
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    const std::string small = alloc_repeat(word, 10);
    const std::string large = alloc_repeat(word, 1'000'000);
    // The cost of one reading; `read` takes what it found.
    const auto cost = [](const std::string& text, MentionTargets& read) {
      AllocationCount count;
      read = resolve_targets(text, kAllocCandidates, {});
      return count.cost();
    };
    MentionTargets read;
    const std::string ten = cost(small, read);
    EXPECT_EQ(cost(large, read), ten) << "a million words against ten";
    // What is found is counted all the same.
    EXPECT_LE(read.unknown.size(), kMentionTextsKept);
    EXPECT_LE(read.remote.size(), kMentionTextsKept);
    EXPECT_EQ(read.unknown_count + read.remote_count,
              word == "@x " || word == "@property\n" || word == "@李雷x " || word == "@x@host " || word == "@bob@h "
                  ? 1'000'000u
                  : 0u);
  }
}

TEST(MentionAllocations, APostsDigestAllocatesNothing) {
  (void)team_guard::PostText::of("warm up");  // draws the process's key
  const std::string large = alloc_repeat("@x ", 1'000'000);
  AllocationCount count;
  const team_guard::PostText post = team_guard::PostText::of(large);
  EXPECT_EQ(count.calls(), 0u);
  EXPECT_EQ(post.length, large.size());
}

}  // namespace
}  // namespace jov::core::team
