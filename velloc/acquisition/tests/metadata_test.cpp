/*
 * Tests the YAML reader and writer of Metadata: Metadata::try_from parses a text into params
 * (model, channels, windows, samples, plus every other params key kept in others) and registers,
 * and to_yaml writes it back. The helpers read and write record a non-fatal failure before
 * unwrapping, so tests can chain them. The tests pin which texts are accepted, which are refused
 * with SerializationError, and how written text orders keys and quotes scalars. They also check
 * that a read-write-read round trip and equality keep value types but not notation.
 */
#include "velloc/acquisition/metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velloc::acquisition {
namespace metadata_test {

// The smallest record the tests accept: the four named params and a single register.
constexpr const char* kBasic =
    "params:\n"
    "  model: quenmarv3\n"
    "  channels: 8\n"
    "  windows: 4\n"
    "  samples: 64\n"
    "registers:\n"
    "  0x10: 5\n";

// EXPECT rather than ASSERT, because gtest's ASSERT macros only compile in functions returning
// void; the message carries both the text and the parser's detail.
Metadata read(const std::string& text) {
  auto result = Metadata::try_from(text);
  EXPECT_TRUE(result.ok()) << text << "\n -> " << (result.ok() ? "" : result.error().detail);
  return std::move(result).value();
}

std::string write(const Metadata& metadata) {
  auto text = metadata.to_yaml();
  EXPECT_TRUE(text.ok());
  return std::move(text).value();
}

// Wraps an indented params body, which must end in a newline, and adds an empty registers key;
// params_with("  model: m\n") gives "params:\n  model: m\nregisters:\n".
std::string params_with(const std::string& body) { return "params:\n" + body + "registers:\n"; }

// The top-level "comment" is dropped on read, so it never reaches the written text, while others
// stays empty because it only holds unknown keys found under params.
TEST(MetadataRead, AcceptsRecordAndIgnoresUnknownTopLevelKeys) {
  const Metadata metadata = read(std::string(kBasic) + "comment: dropped\n");
  EXPECT_EQ(metadata.params().model(), "quenmarv3");
  EXPECT_EQ(metadata.params().channels(), 8u);
  EXPECT_EQ(metadata.params().windows(), 4u);
  EXPECT_EQ(metadata.params().samples(), 64u);
  EXPECT_EQ(metadata.params().others().size(), 0u);

  const std::string text = write(metadata);
  EXPECT_EQ(text.find("comment"), std::string::npos) << text;
  EXPECT_NE(text.find("registers:"), std::string::npos) << text;
}

// The input order is samples, model, zeta, channels, windows, alpha. The output must list the four
// named keys in fixed order, then zeta and alpha as read, then registers, which shows up as rising
// positions of each key in the text.
TEST(MetadataRead, WritesNamedKeysFirstThenOthersInReadOrder) {
  const Metadata metadata =
      read(params_with("  samples: 3\n  model: m\n  zeta: 1\n  channels: 1\n  windows: 2\n  alpha: [1, 2]\n"));
  ASSERT_EQ(metadata.params().others().size(), 2u);
  const std::string text = write(metadata);
  std::vector<std::size_t> positions;
  for (const char* key : {"model:", "channels:", "windows:", "samples:", "zeta:", "alpha:", "registers:"}) {
    positions.push_back(text.find(key));
    ASSERT_NE(positions.back(), std::string::npos) << key << " in\n" << text;
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << text;
}

// A plain 8 still becomes the text "8", and quotes are not part of the value.
TEST(MetadataRead, ModelTakesTheTextOfAnyScalar) {
  EXPECT_EQ(read(params_with("  model: 8\n  channels: 1\n  windows: 1\n  samples: 1\n")).params().model(), "8");
  EXPECT_EQ(read(params_with("  model: 'x y'\n  channels: 1\n  windows: 1\n  samples: 1\n")).params().model(), "x y");
}

// YAML integer forms are decoded, so 0x10 gives 16 and +7 gives 7. Quoted, fractional, negative
// and overflowing counts are refused in RefusesBadTexts.
TEST(MetadataRead, CountsAcceptPlainNonNegativeIntegers) {
  const Metadata metadata = read(params_with("  model: m\n  channels: 0\n  windows: 0x10\n  samples: +7\n"));
  EXPECT_EQ(metadata.params().channels(), 0u);
  EXPECT_EQ(metadata.params().windows(), 16u);
  EXPECT_EQ(metadata.params().samples(), 7u);
}

// A bare "registers:" is written back as an empty mapping. This is checked by reloading the output
// with yaml-cpp, not by matching text.
TEST(MetadataRead, EmptyRegistersReadAsEmptyMappingAndAreWrittenBack) {
  const Metadata metadata = read(params_with("  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n"));
  const std::string text = write(metadata);
  const YAML::Node document = YAML::Load(text);
  ASSERT_TRUE(document["registers"].IsMap()) << text;
  EXPECT_EQ(document["registers"].size(), 0u);
}

// Every text here must be refused with SerializationError, never crash or hang.
TEST(MetadataRead, RefusesBadTexts) {
  // Valid named params spliced into most cases, so each text is wrong only in the way its case
  // name says.
  const std::string good_params = "  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n";
  // Each level holds ten aliases of the one below: a million nodes once expanded.
  std::string laughs = "a: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // For levels 1 to 6 this adds a line such as "l1: &l1 [*l0, *l0, ...]", holding ten aliases of
  // the previous anchor.
  for (int level = 1; level <= 6; ++level) {
    const std::string below = "*l" + std::to_string(level - 1);
    laughs += fmt::format("l{0}: &l{0} [{1}", level, below);
    for (int i = 1; i < 10; ++i) laughs += ", " + below;
    laughs += "]\n";
  }
  // A hundred nested flow sequences, far deeper than the eight levels accepted in
  // ModerateAliasUseAndNestingAreAccepted.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // Few nodes, but each alias repeats 64 KiB of text: 19 MiB once expanded.
  std::string wide = "  big: &big " + std::string(1 << 16, 'w') + "\n  copies: [*big";
  // One alias before the loop plus 299 inside it, giving 300 copies of the 65536-character anchor.
  for (int i = 1; i < 300; ++i) wide += ", *big";
  wide += "]\n";

  // Duplicates are refused even when the keys differ only in notation, such as register keys 0x10
  // and 16, or model written plain and quoted.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not yaml", "params: [unclosed\n"},
      {"empty text", ""},
      {"top level is a sequence", "- a\n- b\n"},
      {"params is not a mapping", "params: 5\nregisters:\n"},
      {"params missing", "registers:\n"},
      {"registers missing", "params:\n" + good_params},
      {"model missing", params_with("  channels: 1\n  windows: 1\n  samples: 1\n")},
      {"channels missing", params_with("  model: m\n  windows: 1\n  samples: 1\n")},
      {"windows missing", params_with("  model: m\n  channels: 1\n  samples: 1\n")},
      {"samples missing", params_with("  model: m\n  channels: 1\n  windows: 1\n")},
      {"capital Model is another key", params_with("  Model: m\n  channels: 1\n  windows: 1\n  samples: 1\n")},
      {"model twice", params_with(good_params + "  model: n\n")},
      {"model twice, once quoted", params_with(good_params + "  \"model\": n\n")},
      {"params twice", "params:\n" + good_params + "registers:\nparams:\n" + good_params},
      {"duplicate register", "params:\n" + good_params + "registers:\n  0x10: 1\n  16: 2\n"},
      {"duplicate nested key", params_with(good_params + "  extra: {a: 1, a: 2}\n")},
      {"model is a sequence", params_with("  model: [a]\n  channels: 1\n  windows: 1\n  samples: 1\n")},
      {"model is a mapping", params_with("  model: {a: b}\n  channels: 1\n  windows: 1\n  samples: 1\n")},
      {"model is null", params_with("  model:\n  channels: 1\n  windows: 1\n  samples: 1\n")},
      {"channels is text", params_with("  model: m\n  channels: eight\n  windows: 1\n  samples: 1\n")},
      {"channels is a quoted number", params_with("  model: m\n  channels: '8'\n  windows: 1\n  samples: 1\n")},
      {"windows is a fraction", params_with("  model: m\n  channels: 1\n  windows: 1.5\n  samples: 1\n")},
      {"samples is negative", params_with("  model: m\n  channels: 1\n  windows: 1\n  samples: -1\n")},
      {"samples overflows", params_with("  model: m\n  channels: 1\n  windows: 1\n  samples: 18446744073709551616\n")},
      {"registers is a sequence", "params:\n" + good_params + "registers: [1]\n"},
      {"registers is a scalar", "params:\n" + good_params + "registers: 3\n"},
      {"two documents", "params:\n" + good_params + "registers:\n---\nx: 1\n"},
      {"not UTF-8", params_with("  model: \"\xff\"\n  channels: 1\n  windows: 1\n  samples: 1\n")},
      {"alias expansion", "params:\n" + good_params + "registers:\n" + laughs},
      {"deep nesting", params_with(good_params + "  deep: " + deep + "\n")},
      {"self-referencing alias", params_with(good_params + "  loop: &a [*a]\n")},
      {"alias expansion of a long text", params_with(good_params + wide)},
      {"escape decoded to bytes that are not UTF-8", params_with(good_params + "  x: \"\\N\"\n")},
      {"key decoded to bytes that are not UTF-8", params_with(good_params + "  \"a\\_\": 1\n")},
  };
  // Every refusal must share one kind and one display text and carry a non-empty detail, so
  // display does not change with the detail.
  for (const auto& [name, text] : cases) {
    auto result = Metadata::try_from(text);
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error().kind, MetadataError::Kind::SerializationError) << name;
    EXPECT_FALSE(result.error().detail.empty()) << name;
    EXPECT_EQ(result.error().display(), "failed to serialized") << name;
  }
}

// Refusal is bounded, not a ban: one alias and eight levels of nesting pass, and the alias
// resolves, so copy.gain reads as 2.
TEST(MetadataRead, ModerateAliasUseAndNestingAreAccepted) {
  const std::string text = params_with(
      "  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n"
      "  base: &b {gain: 2, offsets: [1, 2, 3]}\n  copy: *b\n  nested: [[[[[[[[1]]]]]]]]\n");
  const Metadata metadata = read(text);
  EXPECT_EQ(metadata.params().others()["copy"]["gain"].as<int>(), 2);
}

// What the system writes must read back to the same values: texts that look
// like numbers, booleans or null stay texts, plain values keep their type.
TEST(MetadataWrite, RoundTripKeepsValuesAndTypes) {
  // Each key holds a scalar that could change type, or be misread, if written plain: numbers,
  // booleans, null, tildes, control characters, carriage returns, tags, and complex or tagged
  // keys.
  const std::string text = params_with(
      "  model: '8'\n  channels: 1\n  windows: 2\n  samples: 3\n"
      "  quoted_number: '8'\n  plain_number: 8\n  quoted_bool: 'true'\n  plain_bool: true\n"
      "  quoted_null: 'null'\n  plain_null: ~\n  empty_text: ''\n  quoted_yes: 'yes'\n"
      "  quoted_hex: '0x10'\n  quoted_float: '1e3'\n  plain_float: 1.5e3\n  quoted_tilde: '~'\n"
      "  quoted_dash: '-'\n  multiline: \"a\\nb\"\n  colon: 'a: b'\n  unicode: \"\xc3\xa9t\xc3\xa9\"\n"
      "  control: \"\\x01\"\n  tagged: !!str 5\n  custom: !thing x\n  merge_like: '<<'\n"
      "  ? [1, 2]\n  : complex key\n  nested: {a: [1, '2', {b: ~}]}\n"
      "  carriage_return: \"a\\r\"\n  only_return: \"\\r\"\n  \"\\r\": return key\n"
      "  ? !thing [1]\n  : tagged sequence key\n  ? !thing {a: 1}\n  : tagged mapping key\n");
  // Reading, writing and reading again must give equal Metadata, and the second write must be
  // byte-identical to the first, so output is stable after one pass.
  const Metadata first = read(text);
  const std::string written = write(first);
  const Metadata second = read(written);
  EXPECT_TRUE(first == second) << written;
  EXPECT_EQ(write(second), written);

  // yaml-cpp tags a non-plain (quoted) scalar "!" and a plain one "?", so these checks show that
  // quoting survived the round trip.
  const YAML::Node& others = second.params().others();
  EXPECT_EQ(second.params().model(), "8");
  EXPECT_EQ(others["quoted_number"].Tag(), "!") << written;
  EXPECT_EQ(others["plain_number"].Tag(), "?") << written;
  EXPECT_EQ(others["quoted_bool"].Tag(), "!") << written;
  EXPECT_EQ(others["plain_bool"].Tag(), "?") << written;
  EXPECT_TRUE(others["plain_null"].IsNull()) << written;
  EXPECT_EQ(others["quoted_null"].Scalar(), "null") << written;
  EXPECT_EQ(others["multiline"].Scalar(), "a\nb");
  EXPECT_EQ(others["carriage_return"].Scalar(), "a\r") << written;
  EXPECT_EQ(others["only_return"].Scalar(), "\r") << written;
  EXPECT_EQ(others["custom"].Tag(), "!thing");
}

// The model is read as text, so it must be written quoted; otherwise rereading would give a plain
// scalar with tag "?".
TEST(MetadataWrite, ModelThatLooksLikeANumberIsWrittenAsText) {
  const Metadata metadata = read(params_with("  model: 8\n  channels: 1\n  windows: 1\n  samples: 1\n"));
  const YAML::Node document = YAML::Load(write(metadata));
  EXPECT_EQ(document["params"]["model"].Tag(), "!");
  EXPECT_EQ(document["params"]["model"].Scalar(), "8");
}

// Equality compares decoded values: 16 and 0x10 are the same integer, 16 and '16' differ in type,
// sequence order counts, and quoted and plain a are the same text.
TEST(MetadataEquality, DistinguishesTypesButNotNotations) {
  const auto with_extra = [](const std::string& value) {
    return read(params_with("  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n  x: " + value + "\n"));
  };
  EXPECT_TRUE(with_extra("16") == with_extra("0x10"));
  EXPECT_FALSE(with_extra("16") == with_extra("'16'"));
  EXPECT_FALSE(with_extra("[1, 2]") == with_extra("[2, 1]"));
  EXPECT_TRUE(with_extra("'a'") == with_extra("a"));
}

// YAML::Node copies share their nodes, and pushing through copy.others() changes the copy's own
// params, so only a deep clone keeps the original at one element.
TEST(Params, CopyIsDeep) {
  const Metadata metadata = read(params_with("  model: m\n  channels: 1\n  windows: 1\n  samples: 1\n  x: [1]\n"));
  Params copy = metadata.params().clone();
  YAML::Node others = copy.others();
  others["x"].push_back(2);
  EXPECT_EQ(metadata.params().others()["x"].size(), 1u);
  EXPECT_EQ(copy.others()["x"].size(), 2u);
}

}  // namespace metadata_test
}  // namespace velloc::acquisition
