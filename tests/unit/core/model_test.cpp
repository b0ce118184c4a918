/*
 * Covers ReasoningEffort and ModelOption. ReasoningEffort::create trims Unicode white space from
 * both ends but keeps case and inner spaces; the default is medium. It is written and read as a
 * JSON string, with no trimming on read. ModelOption::create keeps id and label as given and uses
 * the id only when the label is blank. supports compares exact bytes against supported_reasoning.
 * A ModelOption reads from an object with only id required, or from a positional array.
 */
#include "core/model.h"

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

TEST(ReasoningEffort, CreateTrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string given;
    std::string text;
  };
  const Case cases[] = {
      {"  high \n", "high"},
      {"", ""},
      {"   ", ""},
      {"very  high", "very  high"},
      {"\xC2\xA0"
       "low\xE3\x80\x80",
       "low"},                                     // no-break space, ideographic space
      {"\xE2\x80\x8Bxhigh", "\xE2\x80\x8Bxhigh"},  // zero-width space is not white space
  };
  for (const Case& c : cases) EXPECT_EQ(ReasoningEffort::create(c.given).text(), c.text) << c.given;
  EXPECT_EQ(ReasoningEffort(), ReasoningEffort::create("medium"));
  EXPECT_NE(ReasoningEffort::create("High"), ReasoningEffort::create("high"));
  // Trimming can leave nothing: create on only blanks yields an empty text, written as an empty
  // JSON string.
  EXPECT_EQ(json::to_text(ReasoningEffort::create(" \t")), R"("")");
}

TEST(ReasoningEffort, DebugFormQuotesTheText) {
  EXPECT_EQ(ReasoningEffort().debug(), R"(ReasoningEffort("medium"))");
  EXPECT_EQ(ReasoningEffort::create(R"(a"b\c)").debug(), R"(ReasoningEffort("a\"b\\c"))");
}

TEST(ReasoningEffort, JsonKeepsTheTextExactly) {
  // Reading keeps surrounding spaces, unlike create, and accepts only a JSON string. The error
  // names the JSON type that was found.
  expect_reads<ReasoningEffort>({
      {R"(" high ")", R"(ok:" high ")"},
      {R"("")", R"(ok:"")"},
      {R"(5)", "err:invalid type: integer `5`, expected a string"},
      {R"(null)", "err:invalid type: null, expected a string"},
      {R"({"high":null})", "err:invalid type: map, expected a string"},
  });
}

TEST(ModelOption, CreateFallsBackToTheIdForABlankLabel) {
  // A label of only blanks counts as empty, so the id stands in for it. The other fields start
  // empty, unset or false.
  ModelOption blank = ModelOption::create("gpt-x", " \t ");
  EXPECT_EQ(blank.id, "gpt-x");
  EXPECT_EQ(blank.label, "gpt-x");
  EXPECT_EQ(blank.description, "");
  EXPECT_FALSE(blank.default_reasoning);
  EXPECT_TRUE(blank.supported_reasoning.empty());
  EXPECT_FALSE(blank.hidden);

  // Neither the id nor a non-blank label is trimmed; the blank check does not change what is
  // stored.
  ModelOption padded = ModelOption::create(" id ", "  Name  ");
  EXPECT_EQ(padded.id, " id ");
  EXPECT_EQ(padded.label, "  Name  ");
  EXPECT_EQ(ModelOption::create("m", "").label, "m");
}

TEST(ModelOption, SupportsComparesBytes) {
  ModelOption m = ModelOption::create("m", "M");
  m.default_reasoning = ReasoningEffort::create("high");
  // supports looks only at supported_reasoning: with an empty list nothing is supported, not even
  // the default.
  EXPECT_FALSE(m.supports(ReasoningEffort::create("high"))) << "empty list, default not consulted";
  m.supported_reasoning = {ReasoningEffort::create("low"), ReasoningEffort::create("medium")};
  EXPECT_TRUE(m.supports(ReasoningEffort::create("medium")));
  EXPECT_TRUE(m.supports(ReasoningEffort::create("low")));
  EXPECT_FALSE(m.supports(ReasoningEffort::create("Medium")));
  EXPECT_FALSE(m.supports(ReasoningEffort::create("high")));
}

TEST(ModelOption, WrittenForm) {
  ModelOption m = ModelOption::create("m1", "Model \"One\"");
  // default_reasoning is left out while unset and appears between description and
  // supported_reasoning once set. The other keys are written in both forms.
  EXPECT_EQ(json::to_text(m),
            R"({"id":"m1","label":"Model \"One\"","description":"","supported_reasoning":[],"hidden":false})");
  m.description = "fast";
  m.default_reasoning = ReasoningEffort::create("low");
  m.supported_reasoning = {ReasoningEffort::create("low"), ReasoningEffort::create("high")};
  m.hidden = true;
  EXPECT_EQ(json::to_text(m), R"({"id":"m1","label":"Model \"One\"","description":"fast",)"
                              R"("default_reasoning":"low","supported_reasoning":["low","high"],"hidden":true})");
}

TEST(ModelOption, ReadObjectForm) {
  // An object with only id reads back with the other fields at their defaults. A null
  // default_reasoning and unknown keys read the same way.
  const std::string only_id = R"(ok:{"id":"m","label":"","description":"","supported_reasoning":[],"hidden":false})";
  // Key names match exactly, so ID does not count as id, and a duplicate key is an error. Errors
  // for a field start with its path, with an index added for an array element.
  expect_reads<ModelOption>({
      {R"({"id":"m"})", only_id},
      {R"({"id":"m","default_reasoning":null})", only_id},
      {R"({"hidden":false,"id":"m","other":[1,2]})", only_id},
      {R"({"id":" m ","label":"L","description":"d","default_reasoning":" x ","supported_reasoning":["a","b"],)"
       R"("hidden":true})",
       R"(ok:{"id":" m ","label":"L","description":"d","default_reasoning":" x ","supported_reasoning":["a","b"],)"
       R"("hidden":true})"},
      {R"({"label":"L"})", "err:missing field `id`"},
      {R"({"id":"m","id":"n"})", "err:duplicate field `id`"},
      {R"({"ID":"m"})", "err:missing field `id`"},
      {R"({"id":"m","label":null})", "err:label: invalid type: null, expected a string"},
      {R"({"id":"m","hidden":null})", "err:hidden: invalid type: null, expected a boolean"},
      {R"({"id":"m","supported_reasoning":["a",5]})",
       "err:supported_reasoning[1]: invalid type: integer `5`, expected a string"},
      {R"("m")", R"(err:invalid type: string "m", expected struct ModelOption)"},
      {R"(null)", "err:invalid type: null, expected struct ModelOption"},
  });
}

TEST(ModelOption, ReadArrayForm) {
  // The array form is positional: id, label, description, default_reasoning, supported_reasoning,
  // hidden. Missing trailing elements take defaults, and an empty array fails because id is
  // required. A seventh element is rejected; that row lists two error texts.
  expect_reads<ModelOption>({
      {R"(["m"])", R"(ok:{"id":"m","label":"","description":"","supported_reasoning":[],"hidden":false})"},
      {R"(["m","L","d",null,["a"]])",
       R"(ok:{"id":"m","label":"L","description":"d","supported_reasoning":["a"],"hidden":false})"},
      {R"(["m","L","d","x",[],true])",
       R"(ok:{"id":"m","label":"L","description":"d","default_reasoning":"x","supported_reasoning":[],"hidden":true})"},
      {R"([])", "err:invalid length 0, expected struct ModelOption with 6 elements"},
      {R"(["m","L","d",null,[],false,1])", "err:trailing characters",
       "err:invalid length 7, expected 6 elements in sequence"},
  });
}

}  // namespace
}  // namespace jov::core
