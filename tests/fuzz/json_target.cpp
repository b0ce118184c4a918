/*
 * Fuzz target for the JSON reader, run on any bytes the driver produces. A parse failure must
 * carry a message and a line number of at least one. A success must write to text that parses
 * again and writes back to exactly the same text. The same input also goes to value_end on its
 * first 4096 bytes and, when it parses, to the command envelope reader, so those readers are
 * exercised as well. A top-level floating value is compared bit for bit with strtod's reading of
 * the input.
 */
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/parse.h"
#include "json/read.h"
#include "json/write.h"
#include "proto/wire.h"
#include "targets.h"

namespace jov::fuzz {
namespace {

void run_json(std::string_view input) {
  auto parsed = json::parse(input);
  (void)json::value_end(input.substr(0, 4096), "v");
  if (!parsed) {
    check(!parsed.error().message.empty() && parsed.error().line >= 1, "syntax error without text or place", input);
    return;
  }
  // The check compares written texts rather than values, so a value that writes one way and reads
  // back as something that writes another way fails here.
  const std::string written = json::to_text(*parsed);
  auto again = json::parse(written);
  check(again.has_value(), "written JSON does not parse", input);
  check(json::to_text(*again) == written, "parse, write, parse is not stable", input);
  (void)json::from_value<proto::wire::CommandEnvelope>(*parsed);
  // A lone number must read as the C library's correctly rounded strtod.
  if (parsed->kind() == json::Kind::floating) {
    // strtod needs a NUL-terminated buffer, which a string_view does not promise, so the input is
    // copied into a string first.
    const std::string text(input);
    const double expected = std::strtod(text.c_str(), nullptr);
    check(std::bit_cast<std::uint64_t>(parsed->as_double()) == std::bit_cast<std::uint64_t>(expected),
          "number not correctly rounded", input);
  }
}

std::vector<std::string> json_seeds() {
  return {
      R"({"v":5,"user_id":"","command":{"type":"refresh"}})",
      R"({"v":5,"user_id":"ann","command":{"type":"send_user_message","thread_id":"t","body":"hi","mentions":[],"all":false}})",
      R"([5,"",{"type":"refresh"}])",
      R"({"a":[1,-2,3.5e10,1e400,-0.0,18446744073709551616],"b":"\u00e9\ud83d\ude00","c":null,"d":true})",
      "1.00000000000000011102230246251565404236316680908203125000000000000000000000000000000000000000001",
      "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]",
      "2.2250738585072011e-308",
      "0.1",
      "\"\\u0000\\n\\\"\"",
      "{\n  \"server_id\": \"s\",\n  \"port\": 8787\n}",
  };
}

}  // namespace

const Target kJsonTarget{"json", run_json, json_seeds};

}  // namespace jov::fuzz
