/*
 * Checks that object_schema renders each RequiredRule to exactly the expected JSON text, and that
 * schema_ref points into the components section. Each case compares the whole dumped string, so
 * key order and whether a key is present at all both count.
 */
#include "common/schema.hpp"

#include <gtest/gtest.h>

namespace common {
namespace schema_test {

using nlohmann::ordered_json;

// The documents already served differ in how they list required properties; each
// rule must keep its own document's text, also when nothing is required.
TEST(SchemaTest, ObjectSchemaFollowsTheRequiredRuleOfTheCall) {
  // "a" is a plain string and "b" is nullable, so the NonNullable cases can show which property
  // that rule picks.
  const ordered_json some{{"a", {{"type", "string"}}}, {"b", {{"type", "string"}, {"nullable", true}}}};
  const ordered_json optional_only{{"b", {{"type", "string"}, {"nullable", true}}}};
  // The required list passed in is used by Given and GivenOrNone, while the NonNullable cases pass
  // an empty one and still expect "a".
  struct Case {
    const char* description;
    ordered_json properties;
    RequiredRule rule;
    ordered_json required;
    const char* text;
  };
  // An empty description leaves the "description" key out. Given always writes "required", even as
  // [], and GivenOrNone drops it when empty. NonNullable lists the properties not marked nullable,
  // writing [] when there are none.
  const Case cases[] = {
      {"D",
       some,
       RequiredRule::Given,
       {"b"},
       R"({"type":"object","description":"D","required":["b"],"properties":{"a":{"type":"string"},"b":{"type":"string","nullable":true}}})"},
      {"", optional_only, RequiredRule::Given, ordered_json::array(),
       R"({"type":"object","required":[],"properties":{"b":{"type":"string","nullable":true}}})"},
      {"D",
       some,
       RequiredRule::GivenOrNone,
       {"a"},
       R"({"type":"object","description":"D","required":["a"],"properties":{"a":{"type":"string"},"b":{"type":"string","nullable":true}}})"},
      {"D", optional_only, RequiredRule::GivenOrNone, ordered_json::array(),
       R"({"type":"object","description":"D","properties":{"b":{"type":"string","nullable":true}}})"},
      {"D", some, RequiredRule::NonNullable, ordered_json::array(),
       R"({"type":"object","description":"D","required":["a"],"properties":{"a":{"type":"string"},"b":{"type":"string","nullable":true}}})"},
      {"D", optional_only, RequiredRule::NonNullable, ordered_json::array(),
       R"({"type":"object","description":"D","required":[],"properties":{"b":{"type":"string","nullable":true}}})"},
  };
  // The dumped text is streamed on failure so the failing case shows.
  for (const auto& c : cases) {
    EXPECT_EQ(object_schema(c.description, c.properties, c.rule, c.required).dump(), c.text) << c.text;
  }
}

TEST(SchemaTest, ReferenceNamesAComponentSchema) {
  EXPECT_EQ(schema_ref("DeviceList").dump(), R"({"$ref":"#/components/schemas/DeviceList"})");
}

}  // namespace schema_test
}  // namespace common
