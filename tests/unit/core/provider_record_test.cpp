/*
 * Covers ProviderRecord, its ProviderConfig variants for codex, acp and fake, and the ProviderKind
 * and ModelsSource enums. ProviderRecord::create assigns a fresh 36-character id and the current
 * time in milliseconds, starts with no models and seed as the source, and does not check the kind
 * against the config. The config is a tagged variant written with kind first and unset fields left
 * out; it reads from an object or from an array headed by the kind. model finds the first entry
 * with a matching id, and models_source_after decides a new list's source without changing the
 * record. debug hides environment values.
 */
#include "core/provider_record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

// Codex configuration with approval policy, sandbox and the default reasoning effort, medium, set.
// Command and default model stay unset.
ProviderConfig builtin_codex() {
  ProviderConfig::Codex c;
  c.approval_policy = "on-request";
  c.sandbox = "workspace-write";
  c.default_reasoning = ReasoningEffort();
  return ProviderConfig{c};
}

// Builds an acp config with command x and no default model or reasoning. env and args default to
// empty.
ProviderConfig acp_provider(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {}) {
  return ProviderConfig{ProviderConfig::Acp{"x", std::move(args), std::move(env), std::nullopt, std::nullopt}};
}

TEST(ProviderRecord, CreateStartsEmptyAndSeeded) {
  // Reading the clock before and after create bounds the creation time, whose exact value cannot
  // be known in advance.
  const std::uint64_t before = now_ms();
  ProviderRecord p = ProviderRecord::create(ProviderKind::acp, " Local agent ", acp_provider());
  const std::uint64_t after = now_ms();
  EXPECT_EQ(p.kind, ProviderKind::acp);
  EXPECT_EQ(p.label, " Local agent ");
  EXPECT_EQ(p.config, acp_provider());
  EXPECT_TRUE(p.models.empty());
  EXPECT_EQ(p.models_source, ModelsSource::seed);
  EXPECT_EQ(p.models_refreshed_at_ms, 0u);
  EXPECT_FALSE(p.models_error);
  EXPECT_FALSE(p.is_default);
  EXPECT_EQ(p.created_at_ms, p.updated_at_ms);
  EXPECT_GE(p.created_at_ms, before);
  EXPECT_LE(p.created_at_ms, after);
  EXPECT_EQ(p.id.str().size(), 36u);
  EXPECT_NE(ProviderRecord::create(ProviderKind::acp, "a", acp_provider()).id,
            ProviderRecord::create(ProviderKind::acp, "a", acp_provider()).id);

  // The expected JSON is built from the record's own id and time, and doubled braces are literal
  // braces for fmt. models_error is left out while unset, and the acp env is left out while empty.
  EXPECT_EQ(json::to_text(p), fmt::format(R"({{"id":"{}","kind":"acp","label":" Local agent ",)"
                                          R"("config":{{"kind":"acp","command":"x","args":[]}},"models":[],)"
                                          R"("models_source":"seed","models_refreshed_at_ms":0,"is_default":false,)"
                                          R"("created_at_ms":{},"updated_at_ms":{}}})",
                                          p.id, p.created_at_ms, p.created_at_ms));

  // Kind and configuration are not checked against each other here.
  ProviderRecord mismatched = ProviderRecord::create(ProviderKind::fake, "f", builtin_codex());
  EXPECT_EQ(mismatched.kind, ProviderKind::fake);
  EXPECT_EQ(mismatched.config, builtin_codex());
}

TEST(ProviderRecord, WrittenFormWithEveryField) {
  // Sets every field, including the optional models_error, so the written form shows the full key
  // order.
  ProviderRecord p;
  p.id = ProviderId("p1");
  p.kind = ProviderKind::codex;
  p.label = "Codex CLI";
  p.config = builtin_codex();
  p.models = {ModelOption::create("m1", "M1")};
  p.models_source = ModelsSource::discovered;
  p.models_refreshed_at_ms = 10;
  p.models_error = "timed out";
  p.is_default = true;
  p.created_at_ms = 1;
  p.updated_at_ms = 2;
  const std::string text =
      R"({"id":"p1","kind":"codex","label":"Codex CLI","config":{"kind":"codex","approval_policy":"on-request",)"
      R"("sandbox":"workspace-write","default_reasoning":"medium"},)"
      R"("models":[{"id":"m1","label":"M1","description":"","supported_reasoning":[],"hidden":false}],)"
      R"("models_source":"discovered","models_refreshed_at_ms":10,"models_error":"timed out","is_default":true,)"
      R"("created_at_ms":1,"updated_at_ms":2})";
  EXPECT_EQ(json::to_text(p), text);

  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("provider_updated");
  // write_json_fields writes the record's keys into an object the caller has already opened, so
  // another key can come first. The result is the record's text with a type key placed before its
  // first field.
  write_json_fields(w, p);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"type":"provider_updated",)" + text.substr(1));
}

TEST(ProviderConfig, WrittenForms) {
  // env is given out of order, but the written form lists its keys sorted, A before B.
  ProviderConfig::Acp full{
      "node", {"agent.js", "--stdio"}, {{"B", "2"}, {"A", "1"}}, "m", ReasoningEffort::create("low")};
  struct Case {
    ProviderConfig config;
    std::string text;
  };
  // Each variant writes kind first and leaves out unset optional fields. An empty args array is
  // still written, while an empty env is not.
  const Case cases[] = {
      {builtin_codex(),
       R"({"kind":"codex","approval_policy":"on-request","sandbox":"workspace-write","default_reasoning":"medium"})"},
      {ProviderConfig{ProviderConfig::Codex{}}, R"({"kind":"codex"})"},
      {ProviderConfig{ProviderConfig::Fake{"deterministic"}}, R"({"kind":"fake","default_model":"deterministic"})"},
      {ProviderConfig{ProviderConfig::Fake{}}, R"({"kind":"fake"})"},
      {acp_provider(), R"({"kind":"acp","command":"x","args":[]})"},
      {acp_provider({{"B", "2"}, {"A", "1"}}), R"({"kind":"acp","command":"x","args":[],"env":{"A":"1","B":"2"}})"},
      {ProviderConfig{full}, R"({"kind":"acp","command":"node","args":["agent.js","--stdio"],"env":{"A":"1","B":"2"},)"
                             R"("default_model":"m","default_reasoning":"low"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::to_text(c.config), c.text);
}

TEST(ProviderConfig, ReadObjectForm) {
  const std::string variants = "expected one of `codex`, `acp`, `fake`";
  // A duplicate env key keeps the last value, so K reads as 2. Keys that belong to another
  // variant, such as command under fake, are dropped, and a null optional reads as unset. The kind
  // must be a variant name, matched with case. The rows for integer kinds list two outcomes; one
  // treats the integer as a variant index, so 2 reads as fake.
  expect_reads<ProviderConfig>({
      {R"({"command":"x","kind":"acp"})", R"(ok:{"kind":"acp","command":"x","args":[]})"},
      {R"({"kind":"acp","command":"  ","args":["a"],"env":{"K":"1","K":"2"},"default_model":null})",
       R"(ok:{"kind":"acp","command":"  ","args":["a"],"env":{"K":"2"}})"},
      {R"({"kind":"acp"})", "err:missing field `command`"},
      {R"({"kind":"acp","command":"x","args":null})", "err:args: invalid type: null, expected a sequence"},
      {R"({"kind":"acp","command":"x","env":{"K":null}})", "err:env.K: invalid type: null, expected a string"},
      {R"({"kind":"acp","command":"x","command":"y"})", "err:duplicate field `command`"},
      {R"({"kind":"codex","default_model":null})", R"(ok:{"kind":"codex"})"},
      {R"({"kind":"codex","command":"c","approval_policy":"a","sandbox":"s","default_model":"m",)"
       R"("default_reasoning":" high "})",
       R"(ok:{"kind":"codex","command":"c","approval_policy":"a","sandbox":"s","default_model":"m",)"
       R"("default_reasoning":" high "})"},
      {R"({"kind":"fake","command":"x"})", R"(ok:{"kind":"fake"})"},
      {R"({"kind":"Codex"})", "err:unknown variant `Codex`, " + variants},
      {R"({"kind":"fake","kind":"fake"})", "err:duplicate field `kind`"},
      {R"({})", "err:missing field `kind`"},
      {R"({"kind":true})", "err:invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":2,"default_model":"d"})", "err:invalid type: integer `2`, expected variant identifier",
       R"(ok:{"kind":"fake","default_model":"d"})"},
      {R"({"kind":3})", "err:invalid type: integer `3`, expected variant identifier",
       "err:invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"("codex")", R"(err:invalid type: string "codex", expected internally tagged enum ProviderConfig)"},
  });
}

TEST(ProviderConfig, ReadArrayForm) {
  // After the kind, positions follow the variant's fields in order. acp needs its command and
  // allows at most five values, and fake takes at most one. For codex, a null or missing value is
  // unset, so a at the third slot sets approval_policy. An empty array fails for lack of a kind.
  expect_reads<ProviderConfig>({
      {R"(["acp","node"])", R"(ok:{"kind":"acp","command":"node","args":[]})"},
      {R"(["acp","node",["a"],{"E":"v"},"m","r"])",
       R"(ok:{"kind":"acp","command":"node","args":["a"],"env":{"E":"v"},"default_model":"m","default_reasoning":"r"})"},
      {R"(["acp"])", "err:invalid length 0, expected struct variant ProviderConfig::Acp with 5 elements"},
      {R"(["acp","node",[],{},null,null,1])", "err:invalid length 6, expected 5 elements in sequence"},
      {R"(["codex"])", R"(ok:{"kind":"codex"})"},
      {R"(["codex",null,"a"])", R"(ok:{"kind":"codex","approval_policy":"a"})"},
      {R"(["fake"])", R"(ok:{"kind":"fake"})"},
      {R"(["fake","d","e"])", "err:invalid length 2, expected 1 element in sequence"},
      {R"([])", "err:missing field `kind`"},
  });
}

TEST(ProviderConfig, EveryPathReadsTheSameValue) {
  // The input lists env out of order, holds a null optional and puts kind last, so both read modes
  // must handle a late tag and still agree. env comes back sorted.
  const std::string text = R"({"env":{"Z":"1","A":"2"},"default_reasoning":null,"command":"c","kind":"acp"})";
  auto direct = json::from_text<ProviderConfig>(text, json::Mode::direct);
  auto buffered = json::from_text<ProviderConfig>(text, json::Mode::buffered);
  ASSERT_TRUE(direct && buffered);
  EXPECT_EQ(*direct, *buffered);
  EXPECT_EQ(json::to_text(*direct), R"({"kind":"acp","command":"c","args":[],"env":{"A":"2","Z":"1"}})");
}

TEST(ProviderKindAndModelsSource, Read) {
  // An enum reads from its name or from a one-key map to null, and names match with case. The rows
  // for non-string input list two error texts.
  expect_reads<ProviderKind>({
      {R"("acp")", R"(ok:"acp")"},
      {R"({"acp":null})", R"(ok:"acp")"},
      {R"("ACP")", "err:unknown variant `ACP`, expected one of `codex`, `acp`, `fake`"},
      {R"(1)", "err:expected value", "err:invalid type: integer `1`, expected string or map"},
      {R"(null)", "err:expected value", "err:invalid type: null, expected string or map"},
  });
  expect_reads<ModelsSource>({
      {R"("seed")", R"(ok:"seed")"},
      {R"("discovered")", R"(ok:"discovered")"},
      {R"({"manual":null})", R"(ok:"manual")"},
      {R"("Manual")", "err:unknown variant `Manual`, expected one of `seed`, `discovered`, `manual`"},
      {R"([])", "err:expected value", "err:invalid type: sequence, expected string or map"},
  });
}

TEST(ProviderRecord, ModelLookupIsByteExact) {
  // Lookup returns a pointer into models, to the first entry whose id matches byte for byte. A
  // hidden entry is still found, and the later duplicate m1 is not returned. No match, including
  // the empty id, gives nullptr.
  ProviderRecord p;
  ModelOption hidden = ModelOption::create("m1", "first");
  hidden.hidden = true;
  p.models = {hidden, ModelOption::create("m2", "M2"), ModelOption::create("m1", "second")};
  const ModelOption* m = p.model("m1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m, &p.models[0]);
  EXPECT_EQ(m->label, "first");
  EXPECT_EQ(p.model("m2"), &p.models[1]);
  EXPECT_EQ(p.model("M1"), nullptr);
  EXPECT_EQ(p.model(" m1"), nullptr);
  EXPECT_EQ(p.model(""), nullptr);
}

TEST(ProviderRecord, ModelsSourceAfterComparesIdsInOrder) {
  // Builds models from ids with labels numbered by position, so two lists with the same ids also
  // share labels.
  auto list = [](std::vector<std::string> ids) {
    std::vector<ModelOption> out;
    for (std::string& id : ids)
      out.push_back(ModelOption::create(std::move(id), "label " + std::to_string(out.size())));
    return out;
  };
  // Same ids in the same order, but with label, hidden and reasoning changed; the source is
  // expected to stay discovered.
  std::vector<ModelOption> relabelled = list({"a", "b"});
  relabelled[0].label = "other";
  relabelled[1].hidden = true;
  relabelled[1].supported_reasoning = {ReasoningEffort::create("low")};
  struct Case {
    ModelsSource source;
    std::vector<ModelOption> current;
    std::vector<ModelOption> next;
    ModelsSource expected;
  };
  // A reordered, shortened, lengthened or differently cased id list turns the source into manual.
  // Equal id lists, even with other fields changed, keep the current source, and manual stays
  // manual.
  const Case cases[] = {
      {ModelsSource::discovered, list({"a", "b"}), relabelled, ModelsSource::discovered},
      {ModelsSource::discovered, list({"a", "b"}), list({"b", "a"}), ModelsSource::manual},
      {ModelsSource::discovered, list({"a", "b"}), list({"a"}), ModelsSource::manual},
      {ModelsSource::seed, list({"a"}), list({"a", "b"}), ModelsSource::manual},
      {ModelsSource::seed, list({}), list({}), ModelsSource::seed},
      {ModelsSource::discovered, list({}), list({}), ModelsSource::discovered},
      {ModelsSource::manual, list({"a"}), list({"z"}), ModelsSource::manual},
      {ModelsSource::seed, list({"a"}), list({"A"}), ModelsSource::manual},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ProviderRecord p;
    p.models_source = cases[i].source;
    p.models = cases[i].current;
    const ProviderRecord before = p;
    EXPECT_EQ(p.models_source_after(cases[i].next), cases[i].expected) << "case " << i;
    // models_source_after only answers a question: the record, models included, is unchanged after
    // the call.
    EXPECT_EQ(p, before) << "case " << i;
  }
}

TEST(ProviderDiagnostics, KindNamesAndConfigurationForms) {
  // debug of a kind gives its capitalised name, Acp, Codex or Fake, for use in messages such as
  // this one.
  EXPECT_EQ(fmt::format("provider kind {} does not match its configuration", debug(ProviderKind::acp)),
            "provider kind Acp does not match its configuration");
  EXPECT_EQ(debug(ProviderKind::codex), "Codex");
  EXPECT_EQ(debug(ProviderKind::fake), "Fake");

  // Every field of the variant appears, unset ones as None and set ones wrapped in Some.
  EXPECT_EQ(debug(builtin_codex()),
            R"(Codex { command: None, approval_policy: Some("on-request"), sandbox: Some("workspace-write"), )"
            R"(default_model: None, default_reasoning: Some(ReasoningEffort("medium")) })");
  EXPECT_EQ(debug(ProviderConfig{ProviderConfig::Fake{"deterministic"}}),
            R"(Fake { default_model: Some("deterministic") })");
  EXPECT_EQ(debug(ProviderConfig{ProviderConfig::Fake{}}), R"(Fake { default_model: None })");
  EXPECT_EQ(debug(acp_provider()),
            R"(Acp { command: "x", args: [], env: {}, default_model: None, default_reasoning: None })");

  // Environment values are hidden, names kept; quotes and backslashes escaped.
  ProviderConfig::Acp secret{R"(C:\bin\"agent")",
                             {"--key", "a\"b"},
                             {{"TOKEN", "s3cr3t"}, {"API_KEY", "k"}},
                             "m",
                             ReasoningEffort::create("high")};
  const std::string text = debug(ProviderConfig{secret});
  // env names are listed in sorted order, API_KEY before TOKEN, although they were given the other
  // way round.
  EXPECT_EQ(text, R"(Acp { command: "C:\\bin\\\"agent\"", args: ["--key", "a\"b"], )"
                  R"(env: {"API_KEY": "<redacted>", "TOKEN": "<redacted>"}, default_model: Some("m"), )"
                  R"(default_reasoning: Some(ReasoningEffort("high")) })");
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace jov::core
