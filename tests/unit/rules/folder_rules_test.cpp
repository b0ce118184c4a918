/*
 * Checks the folder rules through their public functions: name and emoji normalisation, per-agent
 * name uniqueness, listing order, whole-list reordering and the error texts. Each test is a table
 * of cases. Two helpers build the inputs: `folder` makes a record and `ids_of` lists ids in order.
 * `folder_outcome` turns each `std::expected` result into one comparable string, so a case fails
 * with both the input and the full outcome shown.
 */
#include "core/rules/folder_rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace jov::core {
namespace {

// Builds a record with no emoji and a default position of 0. Tests that do not care about order
// leave every folder at the same position.
FolderRecord folder(std::string id, std::string agent, std::string name, std::uint32_t position = 0) {
  return FolderRecord{FolderId(id), AgentId(agent), std::move(name), std::nullopt, position};
}

// Keeps the vector's order, so comparing against a literal list also checks the ordering.
std::vector<std::string> ids_of(const std::vector<FolderRecord>& folders) {
  std::vector<std::string> ids;
  for (const FolderRecord& f : folders) ids.push_back(f.id.str());
  return ids;
}

// "=" followed by the value on success, else "code: text".
template <class T>
std::string folder_outcome(const std::expected<T, FolderError>& r) {
  // On error the string is the error's code, then its text, for example "folder_name_empty: folder
  // name must not be empty".
  if (!r) return std::string(r.error().code()) + ": " + r.error().to_string();
  // `normalize_folder_name` yields a plain string, while the emoji yields an optional one. In the
  // second branch `**r` goes through both the `expected` and the optional, and an empty optional
  // renders as "=none".
  if constexpr (std::is_same_v<T, std::string>) {
    return "=" + *r;
  } else {
    return *r ? "=" + **r : "=none";
  }
}

TEST(FolderNames, TrimmedAndCountedInCharacters) {
  struct Case {
    std::string name;
    std::string want;
  };
  // 60 two-byte characters, so 120 bytes. The case below accepts it, while one extra "e" (61
  // characters) is refused, which shows the 60 limit counts characters rather than bytes.
  std::string sixty_accented;
  for (int i = 0; i < 60; ++i) sixty_accented += "\xc3\xa9";  // é, two bytes each
  // Trimming covers non-ASCII spaces as well as ASCII ones. A name that is only white space trims
  // to empty and is refused. Sixty x's padded with spaces fit because the padding is trimmed
  // before the count.
  const std::vector<Case> cases = {
      {"  Work  ", "=Work"},
      {"\xe3\x80\x80Inbox\xc2\xa0", "=Inbox"},  // ideographic space, no-break space
      {"", "folder_name_empty: folder name must not be empty"},
      {" \t\n ", "folder_name_empty: folder name must not be empty"},
      {sixty_accented, "=" + sixty_accented},
      {" " + std::string(60, 'x') + " ", "=" + std::string(60, 'x')},
      {sixty_accented + "e", "folder_name_too_long: folder name must be at most 60 characters"},
  };
  // Streaming `c.name` into the expectation prints the failing input next to the mismatch.
  for (const Case& c : cases) EXPECT_EQ(folder_outcome(normalize_folder_name(c.name)), c.want) << c.name;
}

TEST(FolderEmoji, BlankMeansNoneAndSixteenCharactersFit) {
  struct Case {
    std::string emoji;
    std::string want;
  };
  // 16 four-byte characters, 64 bytes, which is exactly the limit. Adding "x" makes 17 characters
  // and is refused.
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "\xf0\x9f\x93\x81";  // 📁, four bytes each
  // Unlike a name, a blank or all-space emoji is not an error; it normalises to no emoji.
  const std::vector<Case> cases = {
      {"", "=none"},
      {"   ", "=none"},
      {" \xf0\x9f\x93\x81 ", "=\xf0\x9f\x93\x81"},
      {sixteen, "=" + sixteen},
      {sixteen + "x", "folder_emoji_too_long: folder emoji must be at most 16 characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(folder_outcome(normalize_folder_emoji(c.emoji)), c.want) << c.emoji;
}

TEST(FolderNames, UniquePerAgentUnderFullLowerCasing) {
  // f1, f2 and f4 belong to a1 and f3 to a2, so a2's "Private" must never clash with a1's
  // requests.
  const std::vector<FolderRecord> folders = {
      folder("f1", "a1", "Work"), folder("f2", "a1", "\xc3\x89t\xc3\xa9"),                    // Été
      folder("f3", "a2", "Private"), folder("f4", "a1", "\xce\x9f\xce\x94\xce\x9f\xce\xa3"),  // ΟΔΟΣ
  };
  struct Case {
    std::string agent;
    std::string name;
    std::optional<FolderId> ignore;
    std::string want;  // "" when free
  };
  // Names clash under full Unicode lower casing, not only A-Z: "été" and "ÉTÉ" match "Été".
  // Accents still count, so "ete" is free. No trimming happens here, so "Work " is free. Ignoring
  // f1 lets f1 keep its own name, while ignoring a different folder (f2) does not.
  const std::vector<Case> cases = {
      {"a1", "work", std::nullopt, "agent a1 already has a folder named \"work\""},
      {"a1", "WORK", std::nullopt, "agent a1 already has a folder named \"WORK\""},
      {"a1", "\xc3\xa9t\xc3\xa9", std::nullopt, "agent a1 already has a folder named \"\xc3\xa9t\xc3\xa9\""},  // été
      {"a1", "\xc3\x89T\xc3\x89", std::nullopt, "agent a1 already has a folder named \"\xc3\x89T\xc3\x89\""},  // ÉTÉ
      {"a1", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82", std::nullopt,  // οδος with a final sigma
       "agent a1 already has a folder named \"\xce\xbf\xce\xb4\xce\xbf\xcf\x82\""},
      {"a1", "ete", std::nullopt, ""},
      {"a1", "Work ", std::nullopt, ""},  // callers compare trimmed names
      {"a1", "Private", std::nullopt, ""},
      {"a2", "work", std::nullopt, ""},
      {"a1", "work", FolderId("f1"), ""},
      {"a1", "work", FolderId("f2"), "agent a1 already has a folder named \"work\""},
      {"a1", "say \"x\"\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto r = ensure_unique_name(folders, AgentId(c.agent), c.name, c.ignore);
    // The error text quotes the name as requested (for example "WORK"), not the stored one.
    EXPECT_EQ(r ? "" : r.error().to_string(), c.want) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().code(), "folder_name_duplicate");
    }
  }
  // The stored name differs only in case from the request. The expected text shows the quote and
  // the newline escaped inside the quoted name.
  const std::vector<FolderRecord> odd = {folder("f9", "a1", "Say \"X\"\n")};
  auto quoted = ensure_unique_name(odd, AgentId("a1"), "say \"x\"\n", std::nullopt);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().to_string(), "agent a1 already has a folder named \"say \\\"x\\\"\\n\"");
}

TEST(FolderOrder, PositionThenIdBytes) {
  const std::vector<FolderRecord> folders = {
      folder("b", "a1", "B", 2), folder("c", "a1", "C", 0),  folder("x", "a2", "X", 0),
      folder("a", "a1", "A", 0), folder("B", "a1", "B2", 2),
  };
  // Only a1's folders, sorted by position and then by id bytes. At position 0, "a" comes before
  // "c". At position 2, "B" (0x42) comes before "b" (0x62).
  EXPECT_EQ(ids_of(folders_of_agent(folders, AgentId("a1"))), (std::vector<std::string>{"a", "c", "B", "b"}));
  // An agent with no folders gets an empty list rather than an error.
  EXPECT_TRUE(folders_of_agent(folders, AgentId("a3")).empty());
}

TEST(FolderReorder, RequestMustNameEachFolderOnce) {
  const std::vector<FolderRecord> folders = {folder("x", "a1", "X", 5), folder("y", "a1", "Y", 9),
                                             folder("o", "a2", "Other", 0)};
  struct Case {
    std::vector<std::string> request;
    std::string want;  // ids with positions, or the error text
  };
  // Every failure shares this prefix; only the missing and unexpected lists that follow it vary.
  const std::string incomplete = "reorder must list exactly the folders of agent a1 ";
  // Positions are renumbered 0, 1, … in request order, whatever they were (5 and 9 here). A
  // repeated id is refused even when both lists come out empty. Another agent's folder ("o")
  // counts as unexpected. The unexpected ids are reported sorted ("b", "o", "z"), not in request
  // order.
  const std::vector<Case> cases = {
      {{"y", "x"}, "y@0 x@1"},
      {{"x", "y"}, "x@0 y@1"},
      {{"x"}, incomplete + "(missing [\"y\"], unexpected [])"},
      {{"x", "y", "x"}, incomplete + "(missing [], unexpected [])"},
      {{"x", "x"}, incomplete + "(missing [\"y\"], unexpected [])"},
      {{"x", "z"}, incomplete + "(missing [\"y\"], unexpected [\"z\"])"},
      {{"z", "o", "b"}, incomplete + "(missing [\"x\", \"y\"], unexpected [\"b\", \"o\", \"z\"])"},
      {{}, incomplete + "(missing [\"x\", \"y\"], unexpected [])"},
  };
  for (const Case& c : cases) {
    std::vector<FolderId> request;
    for (const std::string& id : c.request) request.emplace_back(id);
    auto r = apply_reorder(folders, AgentId("a1"), request);
    std::string got;
    if (r) {
      // Renders each returned folder as "id@position", space separated, in the returned order.
      for (const FolderRecord& f : *r) got += (got.empty() ? "" : " ") + f.id.str() + "@" + std::to_string(f.position);
    } else {
      EXPECT_EQ(r.error().code(), "folder_order_incomplete");
      got = r.error().to_string();
    }
    EXPECT_EQ(got, c.want);
  }
}

// Besides position, every field is carried over: y keeps its emoji. The result follows request
// order, and the comparison checks whole records.
TEST(FolderReorder, OnlyPositionsChange) {
  std::vector<FolderRecord> folders = {folder("x", "a1", "X", 5), folder("y", "a1", "Y", 9)};
  folders[1].emoji = "\xf0\x9f\x93\x81";
  auto r = apply_reorder(folders, AgentId("a1"), std::vector<FolderId>{FolderId("y"), FolderId("x")});
  ASSERT_TRUE(r);
  FolderRecord y = folders[1];
  y.position = 0;
  FolderRecord x = folders[0];
  x.position = 1;
  EXPECT_EQ(*r, (std::vector<FolderRecord>{y, x}));

  // An agent with no folders and an empty request succeeds with an empty list.
  auto none = apply_reorder(folders, AgentId("a9"), std::vector<FolderId>{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// NotFound and WrongAgent are built directly, since none of the functions above return them.
// `fmt::format` and `to_string` give the same text, and WrongAgent's text names its second field
// as the owner.
TEST(FolderErrors, CallerRaisedCasesHaveTheirTexts) {
  const FolderError not_found{FolderError::NotFound{FolderId("f1")}};
  EXPECT_EQ(not_found.code(), "folder_not_found");
  EXPECT_EQ(fmt::format("{}", not_found), "no such folder f1");
  const FolderError wrong{FolderError::WrongAgent{FolderId("f1"), AgentId("a1"), AgentId("a2")}};
  EXPECT_EQ(wrong.code(), "folder_wrong_agent");
  EXPECT_EQ(wrong.to_string(), "folder f1 belongs to agent a1, not a2");
}

}  // namespace
}  // namespace jov::core
