// The pure rules of the provider and attachment routes: the default repair of
// a provider record, the Content-Disposition value, the base64 length bound.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/provider_record.h"
#include "server/attachments/routes.h"
#include "server/resources/providers.h"

namespace jov::server::resources {
namespace {

// Tests three rules of the provider and attachment routes. sanitize_defaults brings a provider's
// default model and reasoning level into line with its model list; content_disposition builds the
// header with an ASCII fallback name and a percent-encoded filename*; base64_length_bound gives
// the encoded length for a byte count. model() and codex() build the provider inputs for the first
// test.
core::ModelOption model(std::string id, bool hidden = false, std::vector<std::string> levels = {}) {
  core::ModelOption m = core::ModelOption::create(id, id);
  m.hidden = hidden;
  for (const std::string& level : levels) m.supported_reasoning.push_back(core::ReasoningEffort::create(level));
  return m;
}

// The reasoning level is set only when one is given; the model list goes on the record, not in the
// config.
core::ProviderRecord codex(std::optional<std::string> default_model, std::optional<std::string> reasoning,
                           std::vector<core::ModelOption> models) {
  core::ProviderConfig::Codex config;
  config.default_model = std::move(default_model);
  if (reasoning) config.default_reasoning = core::ReasoningEffort::create(*reasoning);
  core::ProviderRecord record =
      core::ProviderRecord::create(core::ProviderKind::codex, "C", core::ProviderConfig{config});
  record.models = std::move(models);
  return record;
}

TEST(SanitizeDefaults, RepairsTheDefaultModelAndReasoning) {
  struct Case {
    std::string name;
    core::ProviderRecord record;
    std::optional<std::string> model;
    std::optional<std::string> reasoning;
  };
  // The order matters: the first model is hidden, so lh is the first visible one and the choice
  // whenever a default must be filled. lh lists the levels low and high, while free lists none.
  const std::vector<core::ModelOption> list = {model("hidden", true), model("lh", false, {"low", "high"}),
                                               model("free")};
  // An unset, hidden or unlisted default is replaced by the first visible listed model. The level
  // stays if the chosen model lists no levels or lists this level, and is dropped otherwise, as
  // medium is under lh. With no visible models at all the model is unset and the level kept.
  const Case cases[] = {
      {"listed visible default stays", codex("free", "medium", list), "free", "medium"},
      {"unset default is filled", codex(std::nullopt, std::nullopt, list), "lh", std::nullopt},
      {"hidden default gives way, unsupported level goes", codex("hidden", "medium", list), "lh", std::nullopt},
      {"supported level stays", codex("lh", "high", list), "lh", "high"},
      {"unlisted default gives way", codex("gone", "low", list), "lh", "low"},
      {"a model without levels keeps any level", codex("free", "whatever", list), "free", "whatever"},
      {"an empty list unsets the model, keeps the level", codex("x", "medium", {}), std::nullopt, "medium"},
      {"only hidden models: unset", codex("hidden", "low", {model("hidden", true)}), std::nullopt, "low"},
  };
  for (const Case& c : cases) {
    core::ProviderRecord out = sanitize_defaults(c.record);
    const auto& config = std::get<core::ProviderConfig::Codex>(out.config.value);
    EXPECT_EQ(config.default_model, c.model) << c.name;
    std::optional<std::string> level;
    if (config.default_reasoning) level = config.default_reasoning->text();
    EXPECT_EQ(level, c.reasoning) << c.name;
    // Putting the original config back and comparing whole records shows that only the default
    // model and level were touched.
    out.config = c.record.config;
    EXPECT_EQ(out, c.record) << c.name << ": nothing else changes";
  }

  core::ProviderRecord fake =
      core::ProviderRecord::create(core::ProviderKind::fake, "F", core::ProviderConfig{core::ProviderConfig::Fake{}});
  // A fake provider with no default model gets the first visible model, just as a codex one does.
  fake.models = {model("deterministic"), model("echo")};
  EXPECT_EQ(std::get<core::ProviderConfig::Fake>(sanitize_defaults(fake).config.value).default_model,
            std::optional<std::string>("deterministic"));
}

TEST(ContentDisposition, FallbackAndEncodedNames) {
  // In the fallback each non-ASCII character becomes "_" (so é gives r_sum_), as do the quote, the
  // semicolon and the tilde, while parentheses stay. In filename* the UTF-8 bytes, the space, the
  // quote, the semicolon and the parentheses are percent-encoded, and tilde, underscore, dash and
  // dot stay.
  EXPECT_EQ(attachments::content_disposition("résumé 1.pdf"),
            "attachment; filename=\"r_sum_ 1.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9%201.pdf");
  EXPECT_EQ(attachments::content_disposition("a\"b;c(d)~_-.txt"),
            "attachment; filename=\"a_b_c(d)__-.txt\"; filename*=UTF-8''a%22b%3Bc%28d%29~_-.txt");
  // One "_" per character, whatever its length in bytes.
  EXPECT_EQ(attachments::content_disposition("日本😀"),
            "attachment; filename=\"___\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC%F0%9F%98%80");
}

TEST(Base64LengthBound, FourCharactersPerStartedGroupOfThreeBytes) {
  // The bound is four characters per started group of three bytes: 26'214'400 / 3 is 8'738'133.33,
  // so there are 8'738'134 groups, and 8'738'134 × 4 = 34'952'536.
  EXPECT_EQ(attachments::base64_length_bound(26'214'400), std::optional<std::uint64_t>(34'952'536));
  EXPECT_EQ(attachments::base64_length_bound(1), std::optional<std::uint64_t>(4));
  EXPECT_EQ(attachments::base64_length_bound(3), std::optional<std::uint64_t>(4));
  EXPECT_EQ(attachments::base64_length_bound(0), std::optional<std::uint64_t>(0));
  // Multiplying the largest 64-bit count by four would overflow, so the result is nullopt instead.
  EXPECT_EQ(attachments::base64_length_bound(~std::uint64_t{0}), std::nullopt);
}

}  // namespace
}  // namespace jov::server::resources
