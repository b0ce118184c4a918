/*
 * Tests reading provider create, update and check requests through expect_reads, each JSON text
 * paired with the expected struct or a refused(...) message. One further test reads directly with
 * json::from_text. The cases pin down required fields and how null differs from a missing key.
 * They also check that environment maps come back ordered by the bytes of their names.
 */
#include "proto/provider_requests.h"

#include <gtest/gtest.h>

#include "read_cases.h"

namespace jov::proto::cross_bot {
namespace {

using core::ProviderConfig;
using core::ProviderKind;
using testing::expect_reads;
using testing::refused;

ProviderConfig acp_config(std::string command) {
  // Builds an ACP configuration holding only the command, with its other four members left empty.
  return ProviderConfig{ProviderConfig::Acp{std::move(command), {}, {}, {}, {}}};
}

TEST(CreateProviderRequestRead, KindLabelConfigRequiredInOrder) {
  // kind, label and config are required, and models is optional. An input carrying an id key still
  // reads as acp, so that key is passed over.
  const CreateProviderRequest acp{ProviderKind::acp, "Agent", acp_config("agent"), std::nullopt};
  CreateProviderRequest with_models = acp;
  with_models.models = std::vector<core::ModelOption>{core::ModelOption::create("m1", "M1")};
  // The kind and the configuration's variant may disagree; the route decides.
  const CreateProviderRequest mismatched{ProviderKind::codex, "Agent", acp_config("agent"), std::nullopt};

  // The config object carries its own kind key. A config with kind acp but no command is refused
  // for the missing command.
  const std::string config = R"({"kind":"acp","command":"agent"})";
  // Error paths name nested positions such as models[0]. A two-element array reports length 2
  // against the 4 expected.
  expect_reads<CreateProviderRequest>({
      {R"({"kind":"acp","label":"Agent","config":)" + config + "}", acp},
      {R"({"id":"p9","kind":"acp","label":"Agent","config":)" + config + R"(,"models":null})", acp},
      {R"({"kind":"acp","label":"Agent","config":)" + config + R"(,"models":[{"id":"m1","label":"M1"}]})", with_models},
      {R"({"kind":"codex","label":"Agent","config":)" + config + "}", mismatched},
      {R"(["acp","Agent",)" + config + "]", acp},
      {R"({})", refused("missing field `kind`")},
      {R"({"config":)" + config + "}", refused("missing field `kind`")},
      {R"({"kind":"acp","config":)" + config + "}", refused("missing field `label`")},
      {R"({"kind":"acp","label":"Agent"})", refused("missing field `config`")},
      {R"({"kind":"gemini","label":"Agent","config":)" + config + "}",
       refused("kind: unknown variant `gemini`, expected one of `codex`, `acp`, `fake`")},
      {R"({"kind":"acp","label":"Agent","config":{"kind":"acp"}})", refused("config: missing field `command`")},
      {R"({"kind":"acp","label":"Agent","config":)" + config + R"(,"models":[{}]})",
       refused("models[0]: missing field `id`")},
      {R"(["acp","Agent"])", refused("invalid length 2, expected struct CreateProviderRequest with 4 elements")},
      {R"({"kind":"acp","kind":"acp"})", refused("duplicate field `kind`")},
      {R"(1)", refused("invalid type: integer `1`, expected struct CreateProviderRequest")},
  });
}

TEST(UpdateProviderRequestRead, EveryFieldOptional) {
  // Every field is optional and null reads as absent. An empty models list is still a value, so
  // relabel expects models set to an empty vector rather than unset.
  UpdateProviderRequest only_default;
  only_default.is_default = true;
  UpdateProviderRequest relabel;
  relabel.label = "New";
  relabel.models = std::vector<core::ModelOption>{};
  // Array order is label, config, models, is_default, so a fifth element is refused as trailing.
  expect_reads<UpdateProviderRequest>({
      {R"({})", UpdateProviderRequest{}},
      {R"([])", UpdateProviderRequest{}},
      {R"({"label":null,"config":null,"models":null,"is_default":null})", UpdateProviderRequest{}},
      {R"({"is_default":true})", only_default},
      {R"({"label":"New","models":[]})", relabel},
      {R"(["New",null,[]])", relabel},
      {R"({"is_default":"yes"})", refused("is_default: invalid type: string \"yes\", expected a boolean")},
      {R"([null,null,null,null,null])", refused("trailing characters")},
  });
}

TEST(ProviderCheckRequestRead, ListsDefaultButRefuseNull) {
  const ProviderCheckRequest bare{ProviderKind::acp, std::nullopt, {}, {}};
  // env is listed as B then a, which is byte order since uppercase letters sort first. Both input
  // orders in the cases read to this same value, while args keep their given order.
  const ProviderCheckRequest full{ProviderKind::acp, "agent", {"--stdio", "-v"}, {{"B", "2"}, {"a", "1"}}};
  expect_reads<ProviderCheckRequest>({
      {R"({"kind":"acp"})", bare},
      {R"({"kind":"acp","command":null})", bare},
      {R"(["acp"])", bare},
      {R"({"kind":"acp","command":"agent","args":["--stdio","-v"],"env":{"a":"1","B":"2"}})", full},
      {R"(["acp","agent",["--stdio","-v"],{"a":"1","B":"2"}])", full},
      {R"({})", refused("missing field `kind`")},
      {R"({"kind":"acp","args":null})", refused("args: invalid type: null, expected a sequence")},
      {R"({"kind":"acp","env":null})", refused("env: invalid type: null, expected a map")},
      {R"({"kind":"acp","env":{"A":1}})", refused("env.A: invalid type: integer `1`, expected a string")},
      {R"([])", refused("invalid length 0, expected struct ProviderCheckRequest with 4 elements")},
  });
}

TEST(ProviderCheckRequestRead, EnvironmentInByteOrder) {
  auto r = json::from_text<ProviderCheckRequest>(R"({"kind":"acp","env":{"a":"1","B":"2","_":"3"}})");
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<std::string> names;
  for (const auto& [name, value] : r->env) names.push_back(name);
  // B, _ and a are bytes 0x42, 0x5F and 0x61, so the underscore sorts between uppercase and
  // lowercase names.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a"}));
}

}  // namespace
}  // namespace jov::proto::cross_bot
