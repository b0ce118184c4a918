/*
 * Exercises the JSON forms and helpers of the agent types: how AgentKind, AgentConfig and
 * AgentRecord are read and written, runtime_eq, model() and the working-directory accessors. The
 * four helpers at the top build one config per variant, with only the fields a case needs. The
 * read tables go through expect_reads, which pairs an input text with an "ok:" text or an "err:"
 * text. The "ok:" text is the value written back in its canonical field order, and the "err:" text
 * carries the path of the bad field. A case that lists two outcomes is one where the read modes
 * disagree, as the variant-index comment shows. The last test changes TMPDIR and restores it
 * before it returns.
 */
#include "core/agent.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "read_table.h"

namespace jov::core {
namespace {

using testing::expect_reads;

// Sets only cwd. The first written-form case shows what the defaults become: model,
// approval_policy and sandbox are written as null, while reasoning and command are left out.
AgentConfig codex(std::string cwd) {
  AgentConfig::Codex c;
  c.cwd = std::move(cwd);
  return AgentConfig{c};
}

// Fixes the command at "agent" and the cwd at "/w", and leaves the fourth field unset. An empty
// env is omitted from the written form, as the acp({}) case expects.
AgentConfig acp(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  return AgentConfig{AgentConfig::Acp{"agent", std::move(args), "/w", std::nullopt, std::move(env)}};
}

// Leaves reasoning and the two trailing fields empty, so the written form has only provider_id,
// model and cwd.
AgentConfig managed(std::string provider, std::string model, std::string cwd) {
  return AgentConfig{ManagedAgent{ProviderId(provider), std::move(model), std::nullopt, std::move(cwd), {}, {}}};
}

// A fake config holds only its profile.
AgentConfig fake(std::string profile) { return AgentConfig{AgentConfig::Fake{std::move(profile)}}; }

// The JSON names are lowercase, so the capitalised "Codex" is refused. The integer case gets a
// different error in each read mode.
TEST(AgentKind, ReadAndNames) {
  expect_reads<AgentKind>({
      {R"("codex")", R"(ok:"codex")"},
      {R"("acp")", R"(ok:"acp")"},
      {R"({"fake":null})", R"(ok:"fake")"},
      {R"("Codex")", "err:unknown variant `Codex`, expected one of `codex`, `acp`, `fake`"},
      {R"(2)", "err:expected value", "err:invalid type: integer `2`, expected string or map"},
  });
  // debug() gives the capitalised variant name, unlike the lowercase JSON name.
  EXPECT_EQ(debug(AgentKind::codex), "Codex");
  EXPECT_EQ(debug(AgentKind::acp), "Acp");
  EXPECT_EQ(debug(AgentKind::fake), "Fake");
}

// The field order is fixed per variant. Codex always writes model, cwd, approval_policy and
// sandbox, using null when unset, but writes reasoning and command only when they are set. Managed
// writes its optional fields only when they are present. Acp sorts env keys bytewise, so B, A, a
// comes out as A, B, a, because uppercase sorts before lowercase.
TEST(AgentConfig, WrittenForms) {
  AgentConfig::Codex c;
  c.model = "gpt";
  c.cwd = "/w";
  c.approval_policy = "on-request";
  c.sandbox = "workspace-write";
  // A ReasoningEffort made from "high" is written back as the plain string "high".
  c.reasoning = ReasoningEffort::create("high");
  c.command = "codex-beta";
  // The positional order here is provider, model, reasoning, cwd, approval_policy, sandbox, which
  // matches the written order. An empty model is still written, as "".
  ManagedAgent m{ProviderId("p"), "", ReasoningEffort::create("low"), "/w", "never", "read-only"};
  struct Case {
    AgentConfig config;
    std::string text;
  };
  const Case cases[] = {
      {codex("/w"), R"({"kind":"codex","model":null,"cwd":"/w","approval_policy":null,"sandbox":null})"},
      {AgentConfig{c}, R"({"kind":"codex","model":"gpt","cwd":"/w","approval_policy":"on-request",)"
                       R"("sandbox":"workspace-write","reasoning":"high","command":"codex-beta"})"},
      {managed("p", "m", "/w"), R"({"kind":"managed","provider_id":"p","model":"m","cwd":"/w"})"},
      {AgentConfig{m}, R"({"kind":"managed","provider_id":"p","model":"","reasoning":"low","cwd":"/w",)"
                       R"("approval_policy":"never","sandbox":"read-only"})"},
      {acp({}), R"({"kind":"acp","command":"agent","args":[],"cwd":"/w"})"},
      {acp({"-v"}, {{"B", "2"}, {"A", "1"}, {"a", "3"}}),
       R"({"kind":"acp","command":"agent","args":["-v"],"cwd":"/w","env":{"A":"1","B":"2","a":"3"}})"},
      {fake("echo"), R"({"kind":"fake","profile":"echo"})"},
  };
  // try_to_text returns an expected-like result, so a writing failure is caught here and reports
  // the case's text.
  for (const Case& k : cases) {
    auto text = json::try_to_text(k.config);
    ASSERT_TRUE(text) << k.text;
    EXPECT_EQ(*text, k.text);
  }
}

// Each cwd breaks UTF-8 in its own way: a lone 0xFF byte, a lead byte with no continuation, and an
// encoded surrogate. Writing fails with the same message for every variant.
TEST(AgentConfig, ACwdThatIsNotUtf8CannotBeWritten) {
  for (const AgentConfig& c :
       {codex("/w/\xFF"), managed("p", "m", "/\xC3"), AgentConfig{AgentConfig::Acp{"a", {}, "\xED\xA0\x80", {}, {}}}}) {
    auto text = json::try_to_text(c);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
    // The same error propagates when the config is nested in a record. The record's kind is codex
    // even where the config is not, and nothing here checks that they agree.
    AgentRecord r{AgentId("a1"), "Ada", false, std::nullopt, AgentKind::codex, c};
    EXPECT_FALSE(json::try_to_text(r));
  }
}

// Explicit nulls read the same as absent fields. Fields may come in any order, and an unknown key
// ("profile") is dropped. The model is a required string, so null is refused, unlike codex's
// optional model. Managed has no array form: even five elements in the written order are refused.
TEST(AgentConfig, ReadManaged) {
  const std::string plain = R"(ok:{"kind":"managed","provider_id":"p","model":"m","cwd":"/w"})";
  expect_reads<AgentConfig>({
      {R"({"kind":"managed","provider_id":"p","model":"m","cwd":"/w"})", plain},
      {R"({"kind":"managed","provider_id":"p","model":"m","cwd":"/w","reasoning":null,"approval_policy":null,)"
       R"("sandbox":null})",
       plain},
      {R"({"sandbox":"s","cwd":"/w","kind":"managed","model":"m","provider_id":"p","reasoning":"high",)"
       R"("approval_policy":"a","profile":"x"})",
       R"(ok:{"kind":"managed","provider_id":"p","model":"m","reasoning":"high","cwd":"/w","approval_policy":"a",)"
       R"("sandbox":"s"})"},
      {R"({"kind":"managed","model":"m"})", "err:missing field `provider_id`"},
      {R"({"kind":"managed","provider_id":"p","model":"m"})", "err:missing field `cwd`"},
      {R"({"kind":"managed","provider_id":"p","model":null,"cwd":"/w"})",
       "err:model: invalid type: null, expected a string"},
      {R"(["managed"])", "err:invalid type: sequence, expected struct variant AgentConfig::Managed"},
      {R"(["managed","p","m",null,"/w"])", "err:invalid type: sequence, expected struct variant AgentConfig::Managed"},
  });
}

// A codex read yields the canonical "bare" form when only cwd is given. The array form is the tag
// followed by model, cwd, approval_policy, sandbox, reasoning and command. The last two may be
// left off, so four fields after the tag are accepted. The length in the errors excludes the tag:
// ["codex","m","/w","a"] reports 3, and eight elements report 7. Reasoning text such as " high "
// is kept exactly as given, spaces included.
TEST(AgentConfig, ReadCodex) {
  const std::string bare = R"(ok:{"kind":"codex","model":null,"cwd":"/w","approval_policy":null,"sandbox":null})";
  expect_reads<AgentConfig>({
      {R"({"kind":"codex","cwd":"/w"})", bare},
      {R"({"cwd":"/w","reasoning":null,"command":null,"kind":"codex"})", bare},
      {R"({"kind":"codex","cwd":"/w","command":"c","reasoning":" high "})",
       R"(ok:{"kind":"codex","model":null,"cwd":"/w","approval_policy":null,"sandbox":null,"reasoning":" high ",)"
       R"("command":"c"})"},
      {R"({"kind":"codex"})", "err:missing field `cwd`"},
      {R"({"kind":"codex","cwd":5})", "err:cwd: invalid type: integer `5`, expected a string"},
      {R"({"kind":"codex","cwd":null})", "err:cwd: invalid type: null, expected a string"},
      {R"(["codex",null,"/w",null,null])", bare},
      {R"(["codex","m","/w","a","s","low","c"])",
       R"(ok:{"kind":"codex","model":"m","cwd":"/w","approval_policy":"a","sandbox":"s","reasoning":"low",)"
       R"("command":"c"})"},
      {R"(["codex","m","/w","a"])", "err:invalid length 3, expected struct variant AgentConfig::Codex with 6 elements"},
      {R"(["codex","m","/w","a","s","low","c",1])", "err:invalid length 7, expected 6 elements in sequence"},
  });
}

// For a duplicate env key, the later value wins: B becomes "3". The map is written sorted, and an
// empty env is dropped on writing. A command of " " is accepted as is. Error paths name the
// element, as in args[1] and env.A. The array form is command, args, cwd, one more optional field,
// then env.
TEST(AgentConfig, ReadAcp) {
  expect_reads<AgentConfig>({
      {R"({"kind":"acp","command":"c","args":[],"cwd":"/w"})",
       R"(ok:{"kind":"acp","command":"c","args":[],"cwd":"/w"})"},
      {R"({"kind":"acp","command":" ","args":["--model","m"],"cwd":"/w","env":{"B":"2","A":"1","B":"3"}})",
       R"(ok:{"kind":"acp","command":" ","args":["--model","m"],"cwd":"/w","env":{"A":"1","B":"3"}})"},
      {R"({"kind":"acp","command":"c","args":[],"cwd":"/w","env":{}})",
       R"(ok:{"kind":"acp","command":"c","args":[],"cwd":"/w"})"},
      {R"({"kind":"acp","command":"c","cwd":"/w"})", "err:missing field `args`"},
      {R"({"kind":"acp","cwd":"/w"})", "err:missing field `command`"},
      {R"({"kind":"acp","command":"c","args":null,"cwd":"/w"})", "err:args: invalid type: null, expected a sequence"},
      {R"({"kind":"acp","command":"c","args":["a",1],"cwd":"/w"})",
       "err:args[1]: invalid type: integer `1`, expected a string"},
      {R"({"kind":"acp","command":"c","args":[],"cwd":"/w","env":{"A":1}})",
       "err:env.A: invalid type: integer `1`, expected a string"},
      {R"(["acp","c",["x"],"/w"])", R"(ok:{"kind":"acp","command":"c","args":["x"],"cwd":"/w"})"},
      {R"(["acp","c",[],"/w",null,{"K":"v"}])",
       R"(ok:{"kind":"acp","command":"c","args":[],"cwd":"/w","env":{"K":"v"}})"},
      {R"(["acp","c",[]])", "err:invalid length 2, expected struct variant AgentConfig::Acp with 5 elements"},
  });
}

// Unknown fields are ignored, but duplicate keys are refused for the tag and the other fields
// alike. An empty array reads as a missing kind. When the kind is an integer, only the buffered
// read uses it as an index into managed, codex, acp, fake: 3 selects fake, and 4 falls outside
// 0..3.
TEST(AgentConfig, ReadFakeAndTheTag) {
  const std::string p = R"(ok:{"kind":"fake","profile":"p"})";
  // The config's variant list includes managed, which AgentKind's list does not.
  const std::string variants = "expected one of `managed`, `codex`, `acp`, `fake`";
  expect_reads<AgentConfig>({
      {R"({"kind":"fake","profile":"p","extra":1})", p},
      {R"(["fake","p"])", p},
      {R"(["fake"])", "err:invalid length 0, expected struct variant AgentConfig::Fake with 1 element"},
      {R"(["fake","p",2])", "err:invalid length 2, expected 1 element in sequence"},
      {R"([])", "err:missing field `kind`"},
      {R"({"profile":"p"})", "err:missing field `kind`"},
      {R"({"kind":"Fake","profile":"p"})", "err:unknown variant `Fake`, " + variants},
      {R"({"kind":"fake","kind":"fake","profile":"p"})", "err:duplicate field `kind`"},
      {R"({"kind":"fake","profile":"a","profile":"b"})", "err:duplicate field `profile`"},
      {R"({"kind":"fake"})", "err:missing field `profile`"},
      // Only buffered content may give the variant's index.
      {R"({"kind":3,"profile":"p"})", "err:invalid type: integer `3`, expected variant identifier", p},
      {R"({"kind":4,"profile":"p"})", "err:invalid type: integer `4`, expected variant identifier",
       "err:invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":null})", "err:invalid type: null, expected variant identifier"},
      {R"("fake")", R"(err:invalid type: string "fake", expected internally tagged enum AgentConfig)"},
      {R"(7)", "err:invalid type: integer `7`, expected internally tagged enum AgentConfig"},
  });
}

// When pinned and archived_at_ms are absent, they default to false and null. Unknown keys are
// ignored. The record's kind and config.kind are read independently: kind acp with a codex config
// is accepted. The array form needs all six fields. A nested error is prefixed with its field
// path, such as "kind:" or "config.profile". A negative archived_at_ms is refused, since it must
// fit an unsigned 64-bit value.
TEST(AgentRecord, Read) {
  const std::string fake_config = R"({"kind":"fake","profile":"p"})";
  const std::string defaults = R"(ok:{"id":"a1","name":"Ada","pinned":false,"archived_at_ms":null,"kind":"fake",)"
                               R"("config":{"kind":"fake","profile":"p"}})";
  expect_reads<AgentRecord>({
      {R"({"id":"a1","name":"Ada","kind":"fake","config":)" + fake_config + "}", defaults},
      {R"({"config":)" + fake_config + R"(,"archived_at_ms":null,"kind":"fake","name":"Ada","id":"a1","x":{}})",
       defaults},
      {R"({"id":"a1","name":"Ada","pinned":true,"archived_at_ms":9,"kind":"acp",)"
       R"("config":{"kind":"codex","cwd":"/w"}})",
       R"(ok:{"id":"a1","name":"Ada","pinned":true,"archived_at_ms":9,"kind":"acp",)"
       R"("config":{"kind":"codex","model":null,"cwd":"/w","approval_policy":null,"sandbox":null}})"},
      {R"(["a1","Ada",false,null,"fake",)" + fake_config + "]", defaults},
      {R"(["a1","Ada",false,null,"fake"])", "err:invalid length 5, expected struct AgentRecord with 6 elements"},
      {R"(["a1","Ada",false,null,"fake",)" + fake_config + ",1]", "err:trailing characters",
       "err:invalid length 7, expected 6 elements in sequence"},
      {R"({})", "err:missing field `id`"},
      {R"({"id":"a1","kind":"fake"})", "err:missing field `name`"},
      {R"({"id":"a1","name":"Ada","config":)" + fake_config + "}", "err:missing field `kind`"},
      {R"({"id":"a1","name":"Ada","kind":"fake"})", "err:missing field `config`"},
      {R"({"id":"a1","id":"a2","name":"Ada","kind":"fake","config":)" + fake_config + "}", "err:duplicate field `id`"},
      {R"({"id":"a1","name":"Ada","kind":"Fake","config":)" + fake_config + "}",
       "err:kind: unknown variant `Fake`, expected one of `codex`, `acp`, `fake`"},
      {R"({"id":"a1","name":"Ada","kind":2,"config":)" + fake_config + "}", "err:kind: expected value",
       "err:kind: invalid type: integer `2`, expected string or map"},
      {R"({"id":"a1","name":"Ada","pinned":null,"kind":"fake","config":)" + fake_config + "}",
       "err:pinned: invalid type: null, expected a boolean"},
      {R"({"id":"a1","name":"Ada","archived_at_ms":-1,"kind":"fake","config":)" + fake_config + "}",
       "err:archived_at_ms: invalid value: integer `-1`, expected u64"},
      {R"({"id":"a1","name":"Ada","kind":"fake","config":{"kind":"fake","profile":5}})",
       "err:config.profile: invalid type: integer `5`, expected a string"},
      {R"({"id":"a1","name":"Ada","kind":"fake","config":{"kind":3,"profile":"p"}})",
       "err:config: invalid type: integer `3`, expected variant identifier", defaults},
      {R"("a1")", R"(err:invalid type: string "a1", expected struct AgentRecord)"},
  });
}

// write_json_fields writes the record's fields without braces. A caller can therefore add them to
// an object it has already opened, here after a "type" key, and get the same shape as the record's
// own object.
TEST(AgentRecord, FlattenedFieldsMatchTheObject) {
  AgentRecord r{AgentId("a1"), "Ada", true, 4, AgentKind::fake, fake("p")};
  json::Writer w;
  w.begin_object();
  w.key("type");
  w.string("agent_created");
  write_json_fields(w, r);
  w.end_object();
  EXPECT_EQ(w.text(), R"({"type":"agent_created","id":"a1","name":"Ada","pinned":true,"archived_at_ms":4,)"
                      R"("kind":"fake","config":{"kind":"fake","profile":"p"}})");
}

// Two configs are runtime-equal when they differ only in cwd. Reasoning, provider, sandbox, the
// order of args and the variant itself all count, while the insertion order of env does not,
// because env is a map.
TEST(AgentConfig, RuntimeEqIgnoresOnlyTheWorkingDirectory) {
  AgentConfig::Codex sandboxed;
  sandboxed.cwd = "/w";
  sandboxed.sandbox = "read-only";
  ManagedAgent other_provider{ProviderId("q"), "m", std::nullopt, "/w", {}, {}};
  AgentConfig reasoned = managed("p", "m", "/w");
  std::get<ManagedAgent>(reasoned.value).reasoning = ReasoningEffort::create("high");
  AgentConfig acp_cwd = acp({"x"});
  std::get<AgentConfig::Acp>(acp_cwd.value).cwd = "/elsewhere";
  struct Case {
    AgentConfig a;
    AgentConfig b;
    bool eq;
  };
  const Case cases[] = {
      {codex("/a"), codex("/b"), true},
      {codex("/w"), AgentConfig{sandboxed}, false},
      {managed("p", "m", "/a"), managed("p", "m", "/b"), true},
      {managed("p", "m", "/w"), AgentConfig{other_provider}, false},
      {managed("p", "m", "/w"), reasoned, false},
      {managed("p", "m", "/w"), codex("/w"), false},
      {acp({"x"}), acp_cwd, true},
      {acp({"a", "b"}), acp({"b", "a"}), false},
      {acp({}, {{"A", "1"}, {"B", "2"}}), acp({}, {{"B", "2"}, {"A", "1"}}), true},
      {acp({}, {{"A", "1"}}), acp({}, {{"A", "2"}}), false},
      {fake("p"), fake("p"), true},
      {fake("p"), fake("q"), false},
  };
  // Each pair is checked in both directions, so the relation is symmetric for every case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a.runtime_eq(cases[i].b), cases[i].eq) << "case " << i;
    EXPECT_EQ(cases[i].b.runtime_eq(cases[i].a), cases[i].eq) << "case " << i;
  }
  // The comparison works on copies.
  AgentConfig a = codex("/a");
  EXPECT_TRUE(a.runtime_eq(codex("/b")));
  EXPECT_EQ(a.cwd(), std::filesystem::path("/a"));
}

// For acp, model() takes the argument after the first exact "--model", even when that argument
// looks like a flag. A trailing "--model", the "--model=a" form or a different case gives no
// model. Managed always returns its model, even "". Codex returns its optional model, and fake has
// none.
TEST(AgentConfig, Model) {
  AgentConfig::Codex with_model;
  with_model.model = "gpt";
  struct Case {
    AgentConfig config;
    std::optional<std::string> model;
  };
  const Case cases[] = {
      {acp({"--model", "m"}), "m"},
      {acp({"-x", "--model", "a", "--model", "b"}), "a"},
      {acp({"--model", "--fast"}), "--fast"},
      {acp({"--model"}), std::nullopt},
      {acp({"x", "--model"}), std::nullopt},
      {acp({"--model=a"}), std::nullopt},
      {acp({"--Model", "a"}), std::nullopt},
      {acp({}), std::nullopt},
      {managed("p", "", "/w"), ""},
      {managed("p", "m", "/w"), "m"},
      {codex("/w"), std::nullopt},
      {AgentConfig{with_model}, "gpt"},
      {fake("p"), std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The result is an optional view, so presence is compared first and the text only when both
    // sides have a value.
    std::optional<std::string_view> got = cases[i].config.model();
    EXPECT_EQ(got.has_value(), cases[i].model.has_value()) << "case " << i;
    if (got && cases[i].model) {
      EXPECT_EQ(*got, *cases[i].model) << "case " << i;
    }
  }
}

TEST(AgentConfig, CwdAndSetCwd) {
  // The acp helper starts at "/w", not "/old", but each case still ends at /new/dir.
  for (AgentConfig c : {codex("/old"), managed("p", "m", "/old"), acp({"--model", "m"})}) {
    AgentConfig before = c;
    c.set_cwd("/new/dir");
    EXPECT_EQ(c.cwd(), std::filesystem::path("/new/dir"));
    // Changing cwd keeps the config runtime-equal to its old value but makes it unequal under
    // operator==.
    EXPECT_TRUE(c.runtime_eq(before));
    EXPECT_NE(c, before);
  }

  const char* tmpdir = std::getenv("TMPDIR");
  // A fake config's cwd is TMPDIR, or "/tmp" when that is unset.
  const std::filesystem::path expected = tmpdir != nullptr ? tmpdir : "/tmp";
  AgentConfig f = fake("p");
  EXPECT_EQ(f.cwd(), expected);
  // Equal addresses across two separate fake configs show that they share one stored path.
  EXPECT_EQ(&f.cwd(), &fake("q").cwd()) << "one process-wide path";
  // For fake, set_cwd changes nothing, neither equality nor cwd.
  f.set_cwd("/ignored");
  EXPECT_EQ(f, fake("p"));
  EXPECT_EQ(f.cwd(), expected);

  // Fixed at the first call: a later change of TMPDIR has no effect.
  std::string saved = tmpdir != nullptr ? tmpdir : "";
  // The third argument, 1, overwrites any existing value.
  setenv("TMPDIR", "/somewhere/else", 1);
  EXPECT_EQ(fake("p").cwd(), expected);
  // Restores the environment so that later tests see TMPDIR as it was, or unset.
  if (tmpdir != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace jov::core
