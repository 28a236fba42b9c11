/*
 * Pins how from_json decodes request bodies and reports the first fault. A record may come as an
 * object keyed by field name, with extra keys ignored, or as an array holding its fields in order.
 * Each refusal has a kind, Malformed for broken JSON and DoesNotFit for well-formed JSON of the
 * wrong shape, and a message made of an optional path, the fault text and a line and column, where
 * the column counts the bytes of that line read when the fault was found.
 */
#include <gtest/gtest.h>

#include "web_api/models/acquisition_models.hpp"
#include "web_api/models/board_models.hpp"

namespace kestrova_srv::web_api::models {
namespace json_body_test {

using Kind = BodyRefusal::Kind;
// Short names keep each case of the tables on one line.
constexpr Kind kMalformed = Kind::Malformed;
constexpr Kind kDoesNotFit = Kind::DoesNotFit;

struct Refused {
  std::string body;
  Kind kind;
  const char* message;
};

// A fatal ASSERT returns from this helper only, so a body that decodes ends the loop and the cases
// after it go unchecked; each message is tagged with its body.
template <class T>
void expect_refusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    auto decoded = T::from_json(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().kind, c.kind) << c.body;
    EXPECT_EQ(decoded.error().message, c.message) << c.body;
  }
}

TEST(JsonBodyTest, MetadataAsObjectOrArray) {
  struct Case {
    std::string body;
    const char* metadata;
  };
  // Whitespace around and inside the object, keys that name no field at any depth, the array form
  // and escapes all decode; only the top-level metadata key counts.
  const Case cases[] = {
      {R"({"metadata":"model: x"})", "model: x"},
      {" \n{ \"metadata\" : \"a\" } \r\n\t", "a"},
      {R"(["from an array"])", "from an array"},
      {R"({"other":[1,{"x":null,"metadata":5}],"metadata":"m","more":{"metadata":[]}})", "m"},
      {R"({"metadata":"\u00e9\n\"\\\/\ud83d\ude00"})", "\xC3\xA9\n\"\\/\xF0\x9F\x98\x80"},
      {R"({"metadata":""})", ""},
  };
  for (const Case& c : cases) {
    auto decoded = AcquisitionMetadata::from_json(c.body);
    // gtest evaluates the streamed message only when the assertion fails, so error() is read only
    // after a failed decode.
    ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().message;
    EXPECT_EQ(decoded->metadata, c.metadata);
  }
}

TEST(JsonBodyTest, MetadataThatDoesNotFit) {
  // Worked columns: in {"metadata":5} the 5 is byte 13 and has been read when its type is checked,
  // so column 13. For a map or sequence the reader stops before the opening bracket, after 12
  // bytes, so column 12. Scalars report their last byte: -1.5 and true both end at 16. A missing
  // field is reported after the closing brace, and a duplicate at the end of the repeated key,
  // column 26.
  expect_refusals<AcquisitionMetadata>({
      {R"({"metadata":5})", kDoesNotFit, "metadata: invalid type: integer `5`, expected a string at line 1 column 13"},
      {"{\n  \"metadata\": 5\n}", kDoesNotFit,
       "metadata: invalid type: integer `5`, expected a string at line 2 column 15"},
      {R"({"metadata":-7})", kDoesNotFit,
       "metadata: invalid type: integer `-7`, expected a string at line 1 column 14"},
      {R"({"metadata":-0})", kDoesNotFit,
       "metadata: invalid type: floating point `-0.0`, expected a string at line 1 column 14"},
      {R"({"metadata":-1.5})", kDoesNotFit,
       "metadata: invalid type: floating point `-1.5`, expected a string at line 1 column 16"},
      {R"({"metadata":1e3})", kDoesNotFit,
       "metadata: invalid type: floating point `1000.0`, expected a string at line 1 column 15"},
      {R"({"metadata":true})", kDoesNotFit,
       "metadata: invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"({"metadata":null})", kDoesNotFit, "metadata: invalid type: null, expected a string at line 1 column 16"},
      {R"({"metadata":{"a":1}})", kDoesNotFit, "metadata: invalid type: map, expected a string at line 1 column 12"},
      {R"({"metadata":["a"]})", kDoesNotFit, "metadata: invalid type: sequence, expected a string at line 1 column 12"},
      {R"({"metadata":"a","metadata":"b"})", kDoesNotFit, "duplicate field `metadata` at line 1 column 26"},
      {R"({"metadata":"a","metadata" :5})", kDoesNotFit, "duplicate field `metadata` at line 1 column 27"},
      {R"({})", kDoesNotFit, "missing field `metadata` at line 1 column 2"},
      {R"({"x":1})", kDoesNotFit, "missing field `metadata` at line 1 column 7"},
      {R"([])", kDoesNotFit, "invalid length 0, expected struct AcquisitionMetadata with 1 element at line 1 column 2"},
      {R"([5])", kDoesNotFit, "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"([{"metadata":"a"}])", kDoesNotFit, "[0]: invalid type: map, expected a string at line 1 column 1"},
      {R"("text")", kDoesNotFit,
       "invalid type: string \"text\", expected struct AcquisitionMetadata at line 1 column 6"},
      {R"(5)", kDoesNotFit, "invalid type: integer `5`, expected struct AcquisitionMetadata at line 1 column 1"},
      {R"(null)", kDoesNotFit, "invalid type: null, expected struct AcquisitionMetadata at line 1 column 4"},
      // The first fault in reading order wins, whatever its kind.
      {R"({"metadata":5,"x":tru})", kDoesNotFit,
       "metadata: invalid type: integer `5`, expected a string at line 1 column 13"},
  });
}

// A fault inside a value carries that value's path; a fault between entries or at the top carries
// none, as the EOF cases after the metadata value show.
TEST(JsonBodyTest, MalformedMetadataBodies) {
  expect_refusals<AcquisitionMetadata>({
      {"", kMalformed, "EOF while parsing a value at line 1 column 0"},
      {"  ", kMalformed, "EOF while parsing a value at line 1 column 2"},
      {"{", kMalformed, "EOF while parsing an object at line 1 column 1"},
      {"[", kMalformed, "EOF while parsing a list at line 1 column 1"},
      {R"({"metadata":)", kMalformed, "metadata: EOF while parsing a value at line 1 column 12"},
      {R"({"metadata":"a)", kMalformed, "metadata: EOF while parsing a string at line 1 column 14"},
      {R"({"metadata":"a")", kMalformed, "EOF while parsing an object at line 1 column 15"},
      {R"({"metadata":"a",)", kMalformed, "EOF while parsing a value at line 1 column 16"},
      {R"(["a")", kMalformed, "EOF while parsing a list at line 1 column 4"},
      {R"(["a","b"])", kMalformed, "trailing characters at line 1 column 6"},
      {R"(["a",])", kMalformed, "trailing comma at line 1 column 6"},
      {R"(["a",)", kMalformed, "trailing characters at line 1 column 5"},
      {R"(["a" "b"])", kMalformed, "expected `,` or `]` at line 1 column 6"},
      {R"({"metadata" "a"})", kMalformed, "expected `:` at line 1 column 13"},
      {R"({"metadata":"a" "b"})", kMalformed, "expected `,` or `}` at line 1 column 17"},
      {R"({"metadata":"a",})", kMalformed, "trailing comma at line 1 column 17"},
      {R"({5:1})", kMalformed, "key must be a string at line 1 column 2"},
      {R"({"metadata":"a",5:1})", kMalformed, "key must be a string at line 1 column 17"},
      {R"({"metadata":tru})", kMalformed, "metadata: expected ident at line 1 column 16"},
      {R"({"metadata":nul)", kMalformed, "metadata: EOF while parsing a value at line 1 column 15"},
      {R"({"metadata":x})", kMalformed, "metadata: expected value at line 1 column 13"},
      {R"({"metadata":})", kMalformed, "metadata: expected value at line 1 column 13"},
      {R"({"metadata":01})", kMalformed, "metadata: invalid number at line 1 column 14"},
      {R"({"metadata":1.})", kMalformed, "metadata: invalid number at line 1 column 15"},
      {R"({"metadata":-})", kMalformed, "metadata: invalid number at line 1 column 14"},
      {R"({"metadata":1e)", kMalformed, "metadata: EOF while parsing a value at line 1 column 14"},
      {R"({"metadata":1e999})", kMalformed, "metadata: number out of range at line 1 column 17"},
      {R"({"metadata":"a\qb"})", kMalformed, "metadata: invalid escape at line 1 column 16"},
      {R"({"metadata":"\u12x4"})", kMalformed, "metadata: invalid escape at line 1 column 19"},
      {R"({"metadata":"\ud800"})", kMalformed, "metadata: unexpected end of hex escape at line 1 column 20"},
      {R"({"metadata":"\ud800\u0041"})", kMalformed,
       "metadata: lone leading surrogate in hex escape at line 1 column 25"},
      {R"({"metadata":"\udc00"})", kMalformed, "metadata: lone leading surrogate in hex escape at line 1 column 19"},
      {"{\"metadata\":\"a\tb\"}", kMalformed,
       "metadata: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15"},
      {"{\"metadata\":\"a\nb\"}", kMalformed,
       "metadata: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"metadata\":\"a\xFF\"}", kMalformed, "metadata: invalid unicode code point at line 1 column 16"},
      {"{\"me\xC3\"}", kMalformed, "invalid unicode code point at line 1 column 6"},
      {R"({"metadata":"a"} x)", kMalformed, "trailing characters at line 1 column 18"},
      {std::string(R"({"metadata":"a"})") + '\0' + "x", kMalformed, "trailing characters at line 1 column 17"},
      {"\xEF\xBB\xBF{\"metadata\":\"a\"}", kMalformed, "expected value at line 1 column 1"},
      // Inside a skipped value the path stops at its key.
      {R"({"x":[1,]})", kMalformed, "x: trailing comma at line 1 column 9"},
      {R"({"x":{"y":[tru]},"metadata":"a"})", kMalformed, "x: expected ident at line 1 column 15"},
      {R"({"x":tru,"metadata":"a"})", kMalformed, "x: expected ident at line 1 column 9"},
  });
}

TEST(JsonBodyTest, Packages) {
  // The object form ignores the extra key, and both forms keep the hex texts as given, without
  // decoding them or changing their case.
  auto object = DataPackages::from_json(R"({"packages":["0aff",""],"extra":1})");
  ASSERT_TRUE(object);
  EXPECT_EQ(object->packages, (std::vector<std::string>{"0aff", ""}));
  // In array form the outer array is the record and the inner one its packages field.
  auto array = DataPackages::from_json(R"([["0A"]])");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->packages, std::vector<std::string>{"0A"});
  // An empty list is accepted; only a missing key or a wrong type refuses.
  auto empty = DataPackages::from_json(R"({"packages":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->packages.empty());

  // Faults between entries carry the container's path, packages, while a fault inside the next
  // value carries packages[1], as the trailing comma and x cases show; [["a"],["b"]] refuses the
  // second entry as trailing characters at its bracket, column 8.
  expect_refusals<DataPackages>({
      {R"({"packages":[1]})", kDoesNotFit,
       "packages[0]: invalid type: integer `1`, expected a string at line 1 column 14"},
      {R"({"packages":["a",2]})", kDoesNotFit,
       "packages[1]: invalid type: integer `2`, expected a string at line 1 column 18"},
      {R"({"packages":"0a"})", kDoesNotFit,
       "packages: invalid type: string \"0a\", expected a sequence at line 1 column 16"},
      {R"({"packages":{}})", kDoesNotFit, "packages: invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"packages":[["a"]]})", kDoesNotFit,
       "packages[0]: invalid type: sequence, expected a string at line 1 column 13"},
      {R"({})", kDoesNotFit, "missing field `packages` at line 1 column 2"},
      {R"([])", kDoesNotFit, "invalid length 0, expected struct DataPackages with 1 element at line 1 column 2"},
      {R"([[1]])", kDoesNotFit, "[0][0]: invalid type: integer `1`, expected a string at line 1 column 3"},
      {R"({"packages":["a",]})", kMalformed, "packages: trailing comma at line 1 column 18"},
      {R"({"packages":["a"})", kMalformed, "packages: expected `,` or `]` at line 1 column 17"},
      {R"({"packages":["a",x]})", kMalformed, "packages[1]: expected value at line 1 column 18"},
      {R"([["a"],["b"]])", kMalformed, "trailing characters at line 1 column 8"},
  });
}

}  // namespace json_body_test
}  // namespace kestrova_srv::web_api::models
