/*
 * Tests the decoding of query strings into model structs: parse_form_urlencoded splits the text
 * into name/value pairs, parse_unsigned reads numeric fields against a type's maximum, and each
 * model's from_query turns the pairs into a value or a refusal message. Refusal texts are compared
 * word for word, so they form part of what clients see. Unknown keys are ignored, repeated keys
 * are refused, and the first fault met in pair order decides the message, with missing required
 * fields reported only after all pairs pass.
 */
#include <gtest/gtest.h>

#include "web_api/models/acquisition_models.hpp"
#include "web_api/models/config_models.hpp"
#include "web_api/models/connection_models.hpp"
#include "web_api/models/form_urlencoded.hpp"
#include "web_api/models/query_decoder.hpp"

namespace kestrova_srv::web_api::models {
namespace query_decoding_test {

// The refusal message, or "" when the query decodes.
template <class T>
std::string refusal(std::string_view query) {
  // from_query yields either the model or, as its error, the refusal text as a string.
  auto decoded = T::from_query(query);
  return decoded ? "" : decoded.error();
}

// Splitting follows the form rules: empty segments between ampersands are dropped, the first =
// separates name from value, a missing = gives an empty value, + means space, and percent escapes
// decode in names as well as values.
TEST(FormUrlencodedTest, PairsFollowTheFormRules) {
  struct Case {
    const char* text;
    std::vector<FormPair> pairs;
  };
  // Malformed escapes such as %zz, a lone %4 or a trailing % are kept as written rather than
  // refused, and decoded bytes that do not form valid UTF-8 are each replaced by the same
  // three-byte sequence, even when the byte arrives unescaped.
  const Case cases[] = {
      {"", {}},
      {"&&a=1&&", {{"a", "1"}}},
      {"a", {{"a", ""}}},
      {"a=", {{"a", ""}}},
      {"=x", {{"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"a+b=c+d", {{"a b", "c d"}}},
      {"a=%20%2B%3d%3D", {{"a", " +=="}}},
      {"a=%zz%4%", {{"a", "%zz%4%"}}},
      {"a=%4g1", {{"a", "%4g1"}}},
      {"na%6De=x", {{"name", "x"}}},
      {"a=%C3%A9", {{"a", "\xC3\xA9"}}},
      {"a=%FF%C3x", {{"a", "\xEF\xBF\xBD\xEF\xBF\xBDx"}}},
      {"a=\xFF", {{"a", "\xEF\xBF\xBD"}}},
      {"a=1&a=2&b", {{"a", "1"}, {"a", "2"}, {"b", ""}}},
  };
  // Repeated names survive splitting, as the last case shows; refusing them is left to from_query.
  for (const Case& c : cases) EXPECT_EQ(parse_form_urlencoded(c.text), c.pairs) << c.text;
}

// parse_unsigned takes a maximum so that one routine serves each field width; the fault kinds are
// checked here apart from their texts.
TEST(QueryDecodingTest, UnsignedNumbers) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    // fault is read only when value is empty.
    IntegerFault fault = IntegerFault::Empty;
  };
  constexpr std::uint64_t kWord = UINT64_MAX;
  // One leading + and leading zeros are accepted, but a lone +, a second sign, a minus, spaces,
  // decimals and words are invalid digits. Overflow wins over a bad character that follows: twenty
  // nines pass the 64-bit maximum before the x is reached, so the fault is TooLarge.
  const Case cases[] = {
      {"0", kWord, 0},
      {"+5", kWord, 5},
      {"007", kWord, 7},
      {"18446744073709551615", kWord, UINT64_MAX},
      {"18446744073709551616", kWord, std::nullopt, IntegerFault::TooLarge},
      {"99999999999999999999x", kWord, std::nullopt, IntegerFault::TooLarge},
      {"", kWord, std::nullopt, IntegerFault::Empty},
      {"+", kWord, std::nullopt, IntegerFault::InvalidDigit},
      {"++1", kWord, std::nullopt, IntegerFault::InvalidDigit},
      {"-1", kWord, std::nullopt, IntegerFault::InvalidDigit},
      {"1.5", kWord, std::nullopt, IntegerFault::InvalidDigit},
      {" 1", kWord, std::nullopt, IntegerFault::InvalidDigit},
      {"true", kWord, std::nullopt, IntegerFault::InvalidDigit},
      {"255", 255, 255},
      {"256", 255, std::nullopt, IntegerFault::TooLarge},
      {"4294967296", UINT32_MAX, std::nullopt, IntegerFault::TooLarge},
  };
  for (const Case& c : cases) {
    auto parsed = parse_unsigned(c.text, c.max);
    if (c.value) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, *c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.fault) << c.text;
    }
  }
  // These are the texts a refusal message carries when a numeric field fails.
  EXPECT_EQ(integer_fault_text(IntegerFault::Empty), "cannot parse integer from empty string");
  EXPECT_EQ(integer_fault_text(IntegerFault::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(integer_fault_text(IntegerFault::TooLarge), "number too large to fit in target type");
}

// Each case decodes through a refusal<T> instance so different models share one table; field names
// match case-sensitively, so Name does not satisfy name.
TEST(QueryDecodingTest, RefusalMessages) {
  struct Case {
    std::string (*decode)(std::string_view);
    const char* query;
    const char* message;
  };
  // A key with no = counts as present with an empty value, so path alone gives the empty-integer
  // fault, not a missing field; a repeated key is refused even when both values match; rts_cts
  // overflows at 256; and a nested record such as timeouts is refused for any value, even none,
  // with the decoded text quoted and escaped.
  const Case cases[] = {
      {refusal<AcquisitionName>, "", "missing field `name`"},
      {refusal<AcquisitionName>, "Name=x", "missing field `name`"},
      {refusal<AcquisitionName>, "name=a&name=b", "duplicate field `name`"},
      {refusal<AcquisitionName>, "name=a&name=a", "duplicate field `name`"},
      {refusal<AcquisitionShowParams>, "path=1", "missing field `name`"},
      {refusal<AcquisitionShowParams>, "name=r&path=true", "invalid digit found in string"},
      {refusal<AcquisitionShowParams>, "name=r&path=", "cannot parse integer from empty string"},
      {refusal<AcquisitionShowParams>, "name=r&path", "cannot parse integer from empty string"},
      {refusal<AcquisitionShowParams>, "name=r&len=1%20", "invalid digit found in string"},
      // The first fault in pair order wins; the missing-field check comes last.
      {refusal<AcquisitionShowParams>, "path=x", "invalid digit found in string"},
      {refusal<AcquisitionShowParams>, "name=r&path=x&path=1", "invalid digit found in string"},
      {refusal<AcquisitionShowParams>, "name=r&path=1&path=x", "duplicate field `path`"},
      {refusal<AcquisitionShowAllParams>, "total_size=18446744073709551616", "number too large to fit in target type"},
      {refusal<EventLocator>, "acquisition=r&index=18446744073709551616", "number too large to fit in target type"},
      {refusal<EventLocator>, "acquisition=r&index=-1", "invalid digit found in string"},
      // A raw "+" is a space; a plus sign reaches the number only as %2B.
      {refusal<EventLocator>, "acquisition=r&index=+5", "invalid digit found in string"},
      {refusal<EventLocator>, "acquisition=r", "missing field `index`"},
      {refusal<EventLocator>, "index=1", "missing field `acquisition`"},
      {refusal<MiscDataLocator>, "acquisition=r&type_name=timing_calibration", "missing field `type`"},
      {refusal<MiscDataLocator>, "acquisition=r&type=a&type=b", "duplicate field `type`"},
      {refusal<AcquisitionMoveRequest>, "dest_name=b", "missing field `source_name`"},
      {refusal<DataFormatConfig>, "model=m&events=aa", "missing field `answers`"},
      {refusal<UdpConnectionAddress>, "receiver=1.2.3.4:5", "missing field `board`"},
      {refusal<SerialConfiguration>, "rts_cts=256", "number too large to fit in target type"},
      {refusal<SerialConfiguration>, "baud_rate=4294967296", "number too large to fit in target type"},
      {refusal<SerialConfiguration>, "timeout_ms=", "cannot parse integer from empty string"},
      {refusal<SerialConfiguration>, "port=a&port=b", "duplicate field `port`"},
      {refusal<D2xxConfiguration>, "timeouts=5", "invalid type: string \"5\", expected struct D2xxTimeouts"},
      {refusal<D2xxConfiguration>, "timeouts", "invalid type: string \"\", expected struct D2xxTimeouts"},
      {refusal<D3xxConfiguration>, "timeouts=a%0Ab%22",
       "invalid type: string \"a\\nb\\\"\", expected struct D2xxTimeouts"},
      {refusal<D2xxConfiguration>, "rts_cts=+", "invalid digit found in string"},
  };
  // The query is streamed into the failure message to pick out the failing case.
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.query), c.message) << c.query;
}

// Names are taken as decoded: empty names and path-like text such as ../etc pass through
// unchanged, since from_query checks them against no directory.
TEST(QueryDecodingTest, AcquisitionQueries) {
  EXPECT_EQ(AcquisitionName::from_query("name=a%20b")->name, "a b");
  EXPECT_EQ(AcquisitionName::from_query("name=a+b")->name, "a b");
  EXPECT_EQ(AcquisitionName::from_query("name=")->name, "");
  EXPECT_EQ(AcquisitionName::from_query("colour=red&name=x&size=-1")->name, "x");
  EXPECT_EQ(AcquisitionName::from_query("name=%2E%2E%2Fetc")->name, "../etc");

  // An optional field left out or never named decodes as empty, while name= gives an empty string,
  // so absence and emptiness stay distinct.
  EXPECT_EQ(*OutputAcquisition::from_query(""), OutputAcquisition{});
  EXPECT_EQ(*OutputAcquisition::from_query("name="), OutputAcquisition{""});
  EXPECT_EQ(*OutputAcquisition::from_query("other=1"), OutputAcquisition{});

  // A %2B-escaped plus reaches the number as a leading sign and is accepted, and colour is
  // skipped; the struct's fields follow the parameter order name, path, metadata, len,
  // chunk_count, total_size.
  EXPECT_EQ(*AcquisitionShowParams::from_query("name=r&path=0&len=%2B5&colour=red"),
            (AcquisitionShowParams{"r", 0, std::nullopt, 5, std::nullopt, std::nullopt}));
  // metadata is decoded as a number here too, and chunk_count accepts the full 64-bit maximum.
  EXPECT_EQ(*AcquisitionShowAllParams::from_query("chunk_count=18446744073709551615&metadata=1"),
            (AcquisitionShowAllParams{std::nullopt, 1, std::nullopt, UINT64_MAX, std::nullopt}));
  // The order of distinct keys does not matter.
  EXPECT_EQ(*EventLocator::from_query("index=%2B5&acquisition=r"), (EventLocator{"r", 5}));
  EXPECT_EQ(*MiscDataLocator::from_query("acquisition=r&type=timing_calibration"),
            (MiscDataLocator{"r", "timing_calibration"}));
  EXPECT_EQ(*AcquisitionMoveRequest::from_query("source_name=a&dest_name=b"), (AcquisitionMoveRequest{"a", "b"}));
}

TEST(QueryDecodingTest, ConnectionAndConfigurationQueries) {
  // Values are not checked for format while decoding: events may be empty and model any text.
  EXPECT_EQ(*DataFormatConfig::from_query("model=anything&events=&answers=FACE"),
            (DataFormatConfig{"anything", "", "FACE"}));
  // Addresses stay as strings here, with %3A or a raw colon alike; turning them into endpoints is
  // a separate step.
  EXPECT_EQ(*UdpConnectionAddress::from_query("board=192.168.1.10%3A4660&receiver=0.0.0.0:4661"),
            (UdpConnectionAddress{"192.168.1.10:4660", "0.0.0.0:4661"}));

  EXPECT_EQ(*SerialConfiguration::from_query("port="),
            (SerialConfiguration{"", std::nullopt, std::nullopt, std::nullopt}));
  // baud_rate reaches the 32-bit maximum and timeout_ms may be 0.
  EXPECT_EQ(*SerialConfiguration::from_query("port=%2Fdev%2FttyUSB0&baud_rate=4294967295&rts_cts=2&timeout_ms=0"),
            (SerialConfiguration{"/dev/ttyUSB0", UINT32_MAX, 2, 0}));

  // Only the key "timeouts" names the nested record; other spellings are unknown keys.
  auto d2xx = D2xxConfiguration::from_query("serial_number=FT01&rts_cts=255&read_timeout_ms=5&timeouts%5Bx%5D=1");
  ASSERT_TRUE(d2xx);
  // serial_number is kept and rts_cts sits at its 255 limit, while baud_rate and timeouts stay
  // empty.
  EXPECT_EQ(*d2xx, (D2xxConfiguration{"FT01", std::nullopt, 255, std::nullopt}));
  // Every D3xx field is optional, so an empty query gives the default value.
  EXPECT_EQ(*D3xxConfiguration::from_query(""), D3xxConfiguration{});
}

}  // namespace query_decoding_test
}  // namespace kestrova_srv::web_api::models
