// Model lists: the built-in ones, the fallback, and reading "model/list".
#include "providers/model_lists.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/parse.h"

namespace jov::providers::model_lists {
namespace {

// Reduces a parsed list to its ids in order, so whole lists compare as plain string vectors and a
// failure prints readable names.
std::vector<std::string> ids(const std::vector<core::ModelOption>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Turns a model's reasoning levels into their text forms, keeping the order the parser stored them
// in.
std::vector<std::string> levels(const core::ModelOption& m) {
  std::vector<std::string> out;
  for (const auto& l : m.supported_reasoning) out.push_back(l.text());
  return out;
}

// Records a failure that shows the input text when it does not parse as JSON, then hands the
// parsed value to parse_codex_models.
std::vector<core::ModelOption> parse_list(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return parse_codex_models(*v);
}

// A record with no stored models gets its kind's built-in list: two Codex models, none for ACP and
// two fake ones.
TEST(ModelCatalogue, FallbackGivesTheStoredListOrTheBuiltInOneOfTheKind) {
  core::ProviderRecord codex =
      core::ProviderRecord::create(core::ProviderKind::codex, "c", {core::ProviderConfig::Codex{}});
  EXPECT_EQ(ids(fallback_models(codex)), (std::vector<std::string>{"gpt-5.6-luna", "gpt-5.6"}));
  EXPECT_EQ(levels(fallback_models(codex)[0]), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
  EXPECT_EQ(fallback_models(codex)[0].default_reasoning->text(), "medium");
  core::ProviderRecord acp = core::ProviderRecord::create(core::ProviderKind::acp, "a", {core::ProviderConfig::Acp{}});
  EXPECT_TRUE(fallback_models(acp).empty());
  core::ProviderRecord fake =
      core::ProviderRecord::create(core::ProviderKind::fake, "f", {core::ProviderConfig::Fake{}});
  EXPECT_EQ(ids(fallback_models(fake)), (std::vector<std::string>{"deterministic", "echo"}));
  // Once models are stored, fallback_models returns them as they stand, even for a kind with no
  // built-in list.
  acp.models = {core::ModelOption::create("mine", "")};
  EXPECT_EQ(fallback_models(acp), acp.models);
}

TEST(ModelCatalogue, ReadsBothFormsOfReasoningLevels) {
  // Bare strings (trimmed, repeats and other types left out) and the objects
  // real Codex builds send.
  auto bare = parse_list(
      R"({"data":[{"id":"m1","displayName":"","supportedReasoningEfforts":[" high ","low","high",3]}]})");
  // An empty displayName does not become the label; the id is used instead.
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].label, "m1");
  EXPECT_EQ(levels(bare[0]), (std::vector<std::string>{"high", "low"}));
  // Bare strings carry no default, and none is given here, so default_reasoning stays empty.
  EXPECT_FALSE(bare[0].default_reasoning);

  auto objects = parse_list(R"({"data":[{"id":"gpt","description":"d","supportedReasoningEfforts":[
      {"reasoningEffort":"low","description":"quick"},{"reasoningEffort":"high","description":"deep"},
      {"description":"no level"},{"reasoningEffort":7},"medium"],"defaultReasoningEffort":"low"}]})");
  ASSERT_EQ(objects.size(), 1u);
  // The object with no reasoningEffort and the one with a number are dropped, while a bare
  // "medium" among the objects is still read, in its place.
  EXPECT_EQ(levels(objects[0]), (std::vector<std::string>{"low", "high", "medium"}));
  EXPECT_EQ(objects[0].default_reasoning->text(), "low");
  EXPECT_EQ(objects[0].description, "d");

  // The levels beyond the standard four that current Codex builds list.
  auto wide = parse_list(R"({"data":[{"id":"gpt","supportedReasoningEfforts":[{"reasoningEffort":"xhigh"},
      {"reasoningEffort":"max"},{"reasoningEffort":"ultra"}],"defaultReasoningEffort":"ultra"}]})");
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(levels(wide[0]), (std::vector<std::string>{"xhigh", "max", "ultra"}));
  // Names outside the usual four are kept as given, so supports finds "ultra" and it can be the
  // default.
  EXPECT_TRUE(wide[0].supports(core::ReasoningEffort::create("ultra")));
  EXPECT_EQ(wide[0].default_reasoning->text(), "ultra");
}

TEST(ModelCatalogue, FindsEntriesAndSkipsUnusableOnes) {
  struct Case {
    const char* json;
    std::vector<std::string> ids;
  };
  // The cases are a top-level array where "model" stands in for an absent id; a "models" key; a
  // "data" object, which yields nothing and keeps "models" unread; a blank id dropped, a numeric
  // id not replaced by "model", and " y " kept untrimmed; and a non-list document giving nothing.
  const Case cases[] = {
      {R"([{"id":"a"},{"model":"b"}])", {"a", "b"}},
      {R"({"models":[{"id":"a"}]})", {"a"}},
      {R"({"data":{"id":"a"},"models":[{"id":"b"}]})", {}},
      {R"({"data":[{"id":"   "},{"id":5,"model":"x"},{"id":" y "}]})", {" y "}},
      {R"("nothing")", {}},
  };
  // Each failure carries its JSON text, so the failing case is named.
  for (const Case& c : cases) EXPECT_EQ(ids(parse_list(c.json)), c.ids) << c.json;
}

// A default with no listed levels brings the standard four, and the hidden flag is carried over.
TEST(ModelCatalogue, ADefaultWithoutLevelsBringsTheStandardFour) {
  auto models = parse_list(R"({"data":[{"id":"m","defaultReasoningEffort":"medium","hidden":true}]})");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(levels(models[0]), (std::vector<std::string>{"low", "medium", "high", "xhigh"}));
  EXPECT_TRUE(models[0].hidden);
}

}  // namespace
}  // namespace jov::providers::model_lists
