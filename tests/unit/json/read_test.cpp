/*
 * Checks how records, enumerations, tagged variants and integers are read. Each text goes through
 * `outcome` on both the direct and the buffered path, and the test compares the written-back value
 * or the error text. Each Case holds the expected direct outcome and, only where the two paths
 * disagree, the buffered one. Where they differ, the direct path reports trailing characters or
 * expected value. The buffered path instead names the length or kind of the whole value, and it
 * accepts some forms the direct one refuses, such as an empty map for a unit variant or a variant
 * index as tag.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace jov::json::testing {
namespace {

struct Case {
  std::string text;
  std::string direct;         // outcome on the direct path
  // An empty string can never be a real outcome, since each one begins with ok: or err:, so
  // leaving this empty is unambiguous.
  std::string buffered = {};  // outcome on the buffered path; empty: same as direct
};

// Each text is read twice, once per mode. The buffered check falls back to the direct expectation,
// so most cases need to name only a single outcome.
template <class T>
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome<T>(c.text, Mode::direct), c.direct) << c.text;
    EXPECT_EQ(outcome<T>(c.text, Mode::buffered), c.buffered.empty() ? c.direct : c.buffered) << c.text;
  }
}

// Unknown keys are skipped whatever their value, and keys match case-sensitively. A repeated key
// is refused as a duplicate before its value's type is checked, as the second `name` of 5 shows.
// Errors inside a field carry the field name as a prefix, and element errors add the index, as in
// tags[1].
TEST(ReadRecord, ObjectForm) {
  run<Sample>({
      {R"({"name":"a"})", R"(ok:{"name":"a","note":null,"count":7})"},
      {R"({"x":[1,{}],"count":3,"note":null,"name":"a"})", R"(ok:{"name":"a","note":null,"count":3})"},
      {R"({"name":"a","note":"n","tags":["t"]})", R"(ok:{"name":"a","note":"n","count":7,"tags":["t"]})"},
      {R"({})", "err:missing field `name`"},
      {R"({"count":1})", "err:missing field `name`"},
      {R"({"name":"a","name":"b"})", "err:duplicate field `name`"},
      {R"({"name":"a","name":5})", "err:duplicate field `name`"},
      {R"({"Name":"a"})", "err:missing field `name`"},
      {R"({"name":5})", "err:name: invalid type: integer `5`, expected a string"},
      {R"({"name":null})", "err:name: invalid type: null, expected a string"},
      {R"({"name":"a","count":null})", "err:count: invalid type: null, expected u32"},
      {R"({"count":"x","name":"a"})", "err:count: invalid type: string \"x\", expected u32"},
      {R"({"name":"a","count":-1})", "err:count: invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","count":4294967296})", "err:count: invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","count":1.5})", "err:count: invalid type: floating point `1.5`, expected u32"},
      {R"({"name":"a","tags":["x",3]})", "err:tags[1]: invalid type: integer `3`, expected a string"},
      {R"({"name":"a","tags":{}})", "err:tags: invalid type: map, expected a sequence"},
      {R"(5)", "err:invalid type: integer `5`, expected struct Sample"},
      {R"("s")", "err:invalid type: string \"s\", expected struct Sample"},
      {R"(null)", "err:invalid type: null, expected struct Sample"},
  });
}

// An extra element is seen differently on the two paths: the direct path stops after four and
// meets trailing characters, while the buffered path counts all five.
TEST(ReadRecord, ArrayForm) {
  run<Sample>({
      {R"(["a",null])", R"(ok:{"name":"a","note":null,"count":7})"},
      {R"(["a","n",2,["t"]])", R"(ok:{"name":"a","note":"n","count":2,"tags":["t"]})"},
      // The optional note may not be left off; only the trailing defaults may.
      {R"(["a"])", "err:invalid length 1, expected struct Sample with 4 elements"},
      {R"([])", "err:invalid length 0, expected struct Sample with 4 elements"},
      {R"([5])", "err:[0]: invalid type: integer `5`, expected a string"},
      {R"(["a",null,1,[],5])", "err:trailing characters", "err:invalid length 5, expected 4 elements in sequence"},
  });
}

// Write-only fields are not read: their keys are skipped like unknown ones
// (even twice), and they take no element of the array form.
TEST(ReadRecord, WriteOnlyFieldsAreSkipped) {
  // The write-only `size` comes back as 0 and `note` is dropped, since neither is read; the
  // flattened `id` and `hits` also stay at their defaults. `["a",4]` fills `name` and `count`, and
  // `["a"]` leaves `count` at 3.
  run<Report>({
      {R"({"name":"a","size":9,"note":"n","id":"x","hits":4})",
       R"(ok:{"name":"a","size":0,"id":"","hits":0,"count":3})"},
      {R"({"size":1,"size":2,"name":"a","count":5})", R"(ok:{"name":"a","size":0,"id":"","hits":0,"count":5})"},
      {R"({"size":1})", "err:missing field `name`"},
      {R"(["a",4])", R"(ok:{"name":"a","size":0,"id":"","hits":0,"count":4})"},
      {R"(["a"])", R"(ok:{"name":"a","size":0,"id":"","hits":0,"count":3})"},
      {R"([])", "err:invalid length 0, expected struct Report with 2 elements"},
      {R"(["a",4,"x"])", "err:trailing characters", "err:invalid length 3, expected 2 elements in sequence"},
  });
}

// A variant may be a bare name or a one-key map whose value is the unit null. The direct path
// refuses any other kind as expected value, and only the buffered path accepts an empty map as
// unit.
TEST(ReadEnum, NamesAndOneKeyObjects) {
  run<Color>({
      {R"("green")", R"(ok:"green")"},
      {R"({"blue":null})", R"(ok:"blue")"},
      {R"({"blue":{}})", "err:blue: invalid type: map, expected unit", R"(ok:"blue")"},
      {R"({"blue":1})", "err:blue: invalid type: integer `1`, expected unit"},
      {R"("Green")", "err:unknown variant `Green`, expected one of `red`, `green`, `blue`"},
      {R"({"pink":null})", "err:unknown variant `pink`, expected one of `red`, `green`, `blue`"},
      {R"(5)", "err:expected value", "err:invalid type: integer `5`, expected string or map"},
      {R"(null)", "err:expected value", "err:invalid type: null, expected string or map"},
      {R"({"red":null,"blue":null})", "err:expected value", "err:invalid value: map, expected map with a single key"},
      {R"({})", "err:expected value", "err:invalid value: map, expected map with a single key"},
  });
}

// The wording shifts with the count: one name stands alone, two are joined by or, and three or
// more become a list. A count of 1 takes the singular element.
TEST(ReadEnum, AcceptedNamesText) {
  const std::string_view one[] = {"a"};
  const std::string_view two[] = {"a", "b"};
  const std::string_view three[] = {"a", "b", "c"};
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
  EXPECT_EQ(with_elements("struct variant AgentConfig::Fake", 1), "struct variant AgentConfig::Fake with 1 element");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
}

// The tag is found anywhere among the keys, a repeated tag is a duplicate, and the output always
// leads with it. The square's null label reads as unset and is then omitted on writing.
TEST(ReadTagged, TagAnywhereAndItsRefusals) {
  run<Figure>({
      {R"({"radius":2,"type":"circle"})", R"(ok:{"type":"circle","radius":2,"color":"red"})"},
      {R"({"type":"square","side":3,"label":null})", R"(ok:{"type":"square","side":3})"},
      {R"({"type":"blank","extra":1})", R"(ok:{"type":"blank"})"},
      {R"({"radius":2})", "err:missing field `type`"},
      {R"({"type":"circle","radius":1,"type":"circle"})", "err:duplicate field `type`"},
      {R"({"type":"hexagon"})", "err:unknown variant `hexagon`, expected one of `circle`, `square`, `blank`"},
      {R"({"type":null})", "err:invalid type: null, expected variant identifier"},
      // Only a buffered value may name its variant by index.
      {R"({"type":1,"side":3})", "err:invalid type: integer `1`, expected variant identifier",
       R"(ok:{"type":"square","side":3})"},
      {R"({"type":3})", "err:invalid type: integer `3`, expected variant identifier",
       "err:invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"type":"circle"})", "err:missing field `radius`"},
      {R"("circle")", "err:invalid type: string \"circle\", expected internally tagged enum Figure"},
      // The variant's fields are always read from the buffered content.
      {R"({"type":"circle","radius":1,"color":{"blue":{}}})", R"(ok:{"type":"circle","radius":1,"color":"blue"})"},
      {R"({"type":"circle","radius":1,"color":5})", "err:color: invalid type: integer `5`, expected string or map"},
  });
}

// The first element is the tag and the rest are the variant's fields, so the counts in messages
// leave the tag out. `["circle"]` has 0 of 2 elements, and `["blank",1]` has 1 element too many.
// An empty array has no tag at all, so it is reported as a missing `type`.
TEST(ReadTagged, ArrayForm) {
  run<Figure>({
      {R"(["square",3])", R"(ok:{"type":"square","side":3})"},
      {R"(["circle",4,"blue"])", R"(ok:{"type":"circle","radius":4,"color":"blue"})"},
      {R"(["circle"])", "err:invalid length 0, expected struct variant Figure::Circle with 2 elements"},
      {R"([])", "err:missing field `type`"},
      {R"(["blank",1])", "err:invalid length 1, expected 0 elements in sequence"},
      {R"(["circle",1,"red",9])", "err:invalid length 3, expected 2 elements in sequence"},
      {R"([7])", "err:invalid type: integer `7`, expected variant identifier",
       R"(err:invalid value: integer `7`, expected variant index 0 <= i < 3)"},
  });
}

// Paths join member names with dots and indexes with brackets, as in figure.radius, items[1] and
// env.A. A syntax error carries a line and column instead of a path.
TEST(ReadPaths, NameTheOffendingValue) {
  run<Holder>({
      {R"({"figure":{"type":"circle","radius":"x"}})", "err:figure.radius: invalid type: string \"x\", expected u32"},
      {R"({"figure":{"type":"blank"},"items":[{"type":"blank"},{"type":"circle"}]})",
       "err:items[1]: missing field `radius`"},
      {R"({"figure":{"type":"blank"},"env":{"A":"1","B":"x","A":"2"}})",
       R"(ok:{"figure":{"type":"blank"},"items":[],"env":{"A":"2","B":"x"}})"},
      {R"({"figure":{"type":"blank"},"env":[]})", "err:env: invalid type: sequence, expected a map"},
      {R"({"figure":{"type":"blank"},"env":{"A":1}})", "err:env.A: invalid type: integer `1`, expected a string"},
      {R"({"figure":)", "err:EOF while parsing a value at line 1 column 11"},
  });
}

// Each integer type keeps its exact range: the u64 maximum and the i64 minimum read, but one past
// the i64 maximum does not. An integer is not taken as a boolean, and an integer read into a
// double is written back as 3.0.
TEST(ReadIntegers, RangesAndClasses) {
  EXPECT_EQ(outcome<std::uint64_t>("18446744073709551615", Mode::direct), "ok:18446744073709551615");
  EXPECT_EQ(outcome<std::int64_t>("-9223372036854775808", Mode::direct), "ok:-9223372036854775808");
  EXPECT_EQ(outcome<std::int64_t>("9223372036854775808", Mode::direct),
            "err:invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(outcome<std::uint8_t>("256", Mode::direct), "err:invalid value: integer `256`, expected u8");
  EXPECT_EQ(outcome<bool>("1", Mode::direct), "err:invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(outcome<double>("3", Mode::direct), "ok:3.0");
}

}  // namespace
}  // namespace jov::json::testing
