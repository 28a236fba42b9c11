// Values that the decoder gives as the interpreter's unpickler gives them, or
// refuses: integer texts, normalised timedeltas, the old byte strings and the
// read-only arrays numpy makes of bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "velloc/calibration/pickle.hpp"
#include "velloc/calibration/tests/gzip_support.hpp"

namespace velloc::calibration::pickle {
namespace pickle_exact_test {

using namespace std::string_literals;

common::Result<Document, MiscDataError> decode_text(const std::string& data) { return decode(testing::bytes(data)); }

std::string refusal(const std::string& data) {
  auto doc = decode_text(data);
  return doc.ok() ? "accepted" : doc.error().detail;
}

TEST(PickleExact, IntegerTexts) {
  struct Case {
    std::string data;
    Kind kind;
    double number;
    const char* digits;  // the exact text of a BigInt
  } cases[] = {
      {"I010\n."s, Kind::Int, 8, ""},
      {"I-0017\n."s, Kind::Int, -15, ""},
      {"I0777777777777777777777\n."s, Kind::Int, 9223372036854775807.0, ""},
      {"I+1\n."s, Kind::Bool, 1, ""},
      {"I-0\n."s, Kind::Bool, 0, ""},
      {"I00\n."s, Kind::Bool, 0, ""},
      {"I1\n."s, Kind::Int, 1, ""},
      {"I000\n."s, Kind::Int, 0, ""},
      {"I-9223372036854775808\n."s, Kind::Int, -9223372036854775808.0, ""},
      {"I+9223372036854775808\n."s, Kind::BigInt, 9223372036854775808.0, "9223372036854775808"},
      {"L-00L\n."s, Kind::Int, 0, ""},
      {"L17\n."s, Kind::Int, 17, ""},
      {"L-18446744073709551617L\n."s, Kind::BigInt, -18446744073709551617.0, "-18446744073709551617"},
      {"L1" + std::string(400, '0') + "L\n."s, Kind::BigInt, HUGE_VAL, nullptr},
      {"L-1" + std::string(400, '0') + "L\n."s, Kind::BigInt, -HUGE_VAL, nullptr},
  };
  for (const auto& c : cases) {
    auto doc = decode_text(c.data);
    ASSERT_TRUE(doc.ok()) << c.data << ": " << doc.error().detail;
    const Value v = doc->root();
    EXPECT_EQ(v.kind, c.kind) << c.data;
    const double got = v.kind == Kind::BigInt ? v.real : static_cast<double>(v.integer);
    EXPECT_EQ(got, c.number) << c.data;
    if (v.kind != Kind::BigInt) continue;
    EXPECT_TRUE(doc->big_int(v).is_text);
    if (c.digits != nullptr) {
      EXPECT_EQ(doc->big_int(v).digits, c.digits);
    }
  }
}

TEST(PickleExact, IntegerTextsNoPicklerWritesAreRefused) {
  for (const char* text :
       {"I08\n", "I0100000000000000000000000\n", "I09999999999999999999999\n", "I1L\n", "I\n", "I-\n", "I+-1\n",
        "I 1\n", "I1_0\n", "I0x10\n", "I1\r\n", "L01L\n", "LL\n", "L1LL\n", "L0x1L\n"})
    EXPECT_NE(refusal(text + "."s).find("invalid integer text"), std::string::npos) << text;
}

// Reading decimal text into an integer costs the square of its length.
TEST(PickleExact, DigitsOfBigIntegersAreBounded) {
  const std::string big = "L" + std::string(200000, '7') + "\n";
  EXPECT_EQ(refusal("(" + big + "l."), "accepted");
  EXPECT_NE(refusal("(" + big + big + "l.").find("integer texts of more digits"), std::string::npos);
  EXPECT_NE(refusal("L" + std::string(1 << 19, '7') + "\n.").find("integer texts of more digits"), std::string::npos);
}

TEST(PickleExact, TimedeltasAreNormalisedOrRefused) {
  struct Case {
    const char* args;
    std::int64_t days, seconds, microseconds;
  } cases[] = {
      {"I0\nI2147483647\nI2147483647\n", 24855, 13794, 483647},
      {"I-1\nI-1\nI-1\n", -2, 86398, 999999},
      {"I999999999\nI86399\nI999999\n", 999999999, 86399, 999999},
      {"I0\nI0\nI9223372036854775807\n", 106751991, 14454, 775807},
  };
  for (const auto& c : cases) {
    auto doc = decode_text("cdatetime\ntimedelta\n("s + c.args + "tR.");
    ASSERT_TRUE(doc.ok()) << c.args << ": " << doc.error().detail;
    const Temporal& t = doc->temporal(doc->root());
    EXPECT_EQ(t.fields[0], c.days) << c.args;
    EXPECT_EQ(t.fields[1], c.seconds) << c.args;
    EXPECT_EQ(t.fields[2], c.microseconds) << c.args;
  }
  for (const char* args : {"I999999999\nI86400\nI0\n", "I-999999999\nI-1\nI0\n", "I9223372036854775807\nI0\nI0\n",
                           "I-9223372036854775808\nI-9223372036854775808\nI-9223372036854775808\n"})
    EXPECT_NE(refusal("cdatetime\ntimedelta\n("s + args + "tR.").find("days out of range"), std::string::npos) << args;
}

TEST(PickleExact, OldByteStringsAreAsciiText) {
  for (const std::string& data : {"S'\\xff'\n."s, "U\x01\xff."s, "T\x01\x00\x00\x00\x80."s})
    EXPECT_NE(refusal(data).find("not ASCII text"), std::string::npos) << data;
  EXPECT_EQ(refusal("S'ok'\n."s), "accepted");
  // bytearray() and numpy's buffers take no text.
  EXPECT_NE(refusal("c__builtin__\nbytearray\n(S'ab'\ntR."s).find("not one of the decoded forms"), std::string::npos);
}

// Texts as the interpreter's unpickler reads them, wherever they are used.
TEST(PickleExact, TextsAreUtf8WithSurrogates) {
  auto text = [](const std::string& bytes) { return "X"s + static_cast<char>(bytes.size()) + "\0\0\0"s + bytes; };
  for (const std::string& bytes : {""s, "plain ascii, long enough for whole words"s, "\xc3\xa9"s, "\xe2\x82\xac"s,
                                   "\xf0\x9f\x98\x80"s, "\xf4\x8f\xbf\xbf"s, "\xed\xa0\x80\xed\xb0\x80"s,
                                   "\xed\x9f\xbf"s, "\xef\xbf\xbf"s, "abcdefg\xc2\x80"s})
    EXPECT_EQ(refusal(text(bytes) + "."), "accepted") << bytes;
  for (const std::string& bytes :
       {"\xc1"s, "\x80"s, "\xc3"s, "\xc3\xc1"s, "\xc3\x01"s, "\xc0\xaf"s, "\xc1\xbf"s, "\xe0\x9f\xbf"s,
        "\xed\xa0"s, "\xf0\x8f\xbf\xbf"s, "\xf4\x90\x80\x80"s, "\xf5\x80\x80\x80"s, "\xff"s,
        "abcdefgh\xe2\x82"s, "abcdefg\x80"s})
    EXPECT_NE(refusal(text(bytes) + ".").find("a text that is not UTF-8"), std::string::npos) << bytes;
  // Blocks of 16 bytes are checked at once: sequences that cross from one into the next.
  const std::string fifteen(15, 'a');
  const std::string latin1 = "\xc3\xa9\xc2\x80" + fifteen + "\xc2\xbf\xc3\xbf" + fifteen + "\xc3\x80";
  for (const std::string& bytes : {fifteen + "\xc3\xa9", latin1, latin1 + latin1 + "\xe2\x82\xac" + fifteen,
                                   fifteen + "\xe2\x82\xac" + fifteen, fifteen + "\xf0\x9f\x98\x80" + fifteen})
    EXPECT_EQ(refusal(text(bytes) + "."), "accepted") << bytes;
  for (const std::string& bytes :
       {fifteen + "\xc3" "a", fifteen + "a\x80" + fifteen, latin1 + "\x80", fifteen + "\xc3\xa9\xa9" + fifteen,
        latin1 + "\xc3", fifteen + "\xe2\x82" + fifteen, latin1 + "\xc1\xbf" + fifteen})
    EXPECT_NE(refusal(text(bytes) + ".").find("a text that is not UTF-8"), std::string::npos) << bytes;
  // Used only as an argument, where no str is made of it.
  EXPECT_NE(refusal("c_codecs\nencode\n(" + text("\xc3\xc1") + text("latin1") + "tR.").find("not UTF-8"),
            std::string::npos);
  EXPECT_NE(refusal("\x80\x04\x8c\x01\xc1.").find("not UTF-8"), std::string::npos);
  EXPECT_NE(refusal("\x80\x04\x8d\x01\0\0\0\0\0\0\0\xc1."s).find("not UTF-8"), std::string::npos);
}

TEST(PickleExact, ArraysOfBytesAreReadOnly) {
  const std::string dtype = "cnumpy\ndtype\n(Vi1\nI0\nI1\ntR(I3\nV|\nNNNI-1\nI-1\nI0\ntb";
  auto from_buffer = [&](const std::string& data) {
    return "cnumpy.core.numeric\n_frombuffer\n(" + data + dtype + "(I2\ntVC\ntR.";
  };
  struct Case {
    std::string data;
    bool read_only;
  } cases[] = {{from_buffer("C\x02"s + "ab"), true},
               {from_buffer("\x96\x02\x00\x00\x00\x00\x00\x00\x00"s + "ab"), false}};
  for (const auto& c : cases) {
    auto doc = decode_text(c.data);
    ASSERT_TRUE(doc.ok()) << doc.error().detail;
    EXPECT_EQ(doc->array(doc->root()).read_only, c.read_only);
  }
  EXPECT_NE(refusal(from_buffer("S'ab'\n")).find("not one of the decoded forms"), std::string::npos);
}

// The parts numpy is given are the item's own, so that a reader hands them
// over as shared as the item has them.
TEST(PickleExact, ArraysKeepTheirParts) {
  const std::string dtype = "cnumpy\ndtype\n(Vi1\nI0\nI1\ntR(I3\nV|\nNNNI-1\nI-1\nI0\ntb";
  const std::string bytearray = "\x96\x02"s + std::string(7, '\0') + "ab";
  auto array = decode_text("(" + bytearray + "p0\ncnumpy.core.numeric\n_frombuffer\n(g0\n" + dtype + "(I2\ntVC\ntRl.");
  ASSERT_TRUE(array.ok()) << array.error().detail;
  const auto items = array->items(array->root());
  const Array& a = array->array(items[1]);
  EXPECT_EQ(a.form, ArrayForm::FromBuffer);
  EXPECT_EQ(array->items(a.parts)[0].ref, items[0].ref);
  EXPECT_EQ(array->items(a.parts)[0].kind, Kind::ByteArray);
}

// The interpreter's timezone keeps the timedelta it was made of.
TEST(PickleExact, TimezonesKeepTheirOffset) {
  auto zone = decode_text("(cdatetime\ntimedelta\n(I0\nI7200\nI0\ntRp0\ncdatetime\ntimezone\n(g0\ntRl."s);
  ASSERT_TRUE(zone.ok()) << zone.error().detail;
  const auto parts = zone->items(zone->root());
  EXPECT_EQ(zone->temporal(parts[1]).zone.ref, parts[0].ref);
  EXPECT_EQ(zone->temporal(parts[1]).zone.kind, Kind::TimeDelta);
}

// numpy would read an array anew when its dtype is given a state after it, and
// a state on numpy's own dtype would change it for the whole process.
TEST(PickleExact, DTypeStatesComeBeforeUseAndOnACopy) {
  const std::string state = "(I3\nV>\nNNNI-1\nI-1\nI0\ntb";
  const std::string scalar = "cnumpy.core.multiarray\nscalar\n(g0\nC\x08" + std::string(8, '\0') + "tR";
  EXPECT_EQ(refusal("(cnumpy\ndtype\n(Vf8\nI0\nI1\ntRp0\n" + state + "0" + scalar + "l."), "accepted");
  EXPECT_NE(refusal("(cnumpy\ndtype\n(Vf8\nI0\nI1\ntRp0\n0" + scalar + "g0\n" + state + "0l.").find("after an array"),
            std::string::npos);
  EXPECT_NE(refusal("(cnumpy\ndtype\n(Vf8\ntRp0\n" + state + "0l.").find("numpy's own dtype"), std::string::npos);
}

// The interpreter's unpickler makes every part of an item, whether the value
// holds it or not, and fails on these wherever they stand: each is dropped
// here, beside the same part made sound.
TEST(PickleExact, PartsTheValueDropsAreCheckedToo) {
  const std::string dtype = "cnumpy\ndtype\n(Vf8\nI0\nI1\ntR(I3\nV<\nNNNI-1\nI-1\nI0\ntb";
  const std::string pending = "cnumpy.core.multiarray\n_reconstruct\n(cnumpy\nndarray\n(I0\ntC\x01" "btR";
  auto array = [&](const std::string& fortran) {
    return pending + "(I1\n(I1\nt" + dtype + fortran + "C\x08" + std::string(8, '\0') + "tb";
  };
  auto zone = [](const std::string& delta) {
    return "cdatetime\ntimezone\n(cdatetime\ntimedelta\n(" + delta + "tRtR";
  };
  const std::string bytearray = "\x96"s + std::string(8, '\0');
  constexpr const char* kNoHash = "of no hash value";
  struct Case {
    std::string bad, sound;
    const char* why;
  } cases[] = {
      {array("I2147483648\n"), array("I2147483647\n"), "order flag is past a C int"},
      {array("I-2147483649\n"), array("I-2147483648\n"), "order flag is past a C int"},
      {zone("I1\nI0\nI0\n"), zone("I0\nI86399\nI999999\n"), "not strictly within a day"},
      {zone("I-1\nI0\nI0\n"), zone("I-1\nI0\nI1\n"), "not strictly within a day"},
      // Each way a key or an element is added, and each kind of no hash.
      {"(]\x91", "()\x91", kNoHash},
      {"(]\x85\x85\x91", "()\x85\x85\x91", kNoHash},
      {"\x8f(" + bytearray + "\x90", "\x8f(C\x00\x90"s, kNoHash},
      {"}\x8fNs", "})Ns", kNoHash},
      {"}(" + pending + "Nu", "}(" + pending + "0)Nu", kNoHash},
      {"(}Nd", "(()Nd", kNoHash},
      {"cbuiltins\nset\n((]ltR", "cbuiltins\nset\n(()ltR", kNoHash},
      {"ccollections\nOrderedDict\n(((}K\x01lltR", "ccollections\nOrderedDict\n((()K\x01lltR", kNoHash},
  };
  for (const auto& c : cases) {
    const std::string why = refusal(c.bad + "0N.");
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(refusal(c.sound + "0N."), "accepted") << c.sound;
  }
}

// The interpreter reads Python 2's module names as Python 3's only below
// protocol 3, as the last PROTO says (none: protocol 0).
TEST(PickleExact, OldModuleNamesOnlyBelowProtocol3) {
  const std::string old_names[] = {
      "c__builtin__\nset\n)R.",
      "ccopy_reg\n_reconstructor\n(cbuiltins\nlist\ncbuiltins\nlist\n]tR.",
      "\x8c\x0b__builtin__\x8c\x03set\x93)R.",
  };
  for (const std::string& item : old_names) {
    for (const std::string& proto : {""s, "\x80\x02"s, "\x80\x03\x80\x02"s})
      EXPECT_EQ(refusal(proto + item), "accepted") << proto << item;
    for (const std::string& proto : {"\x80\x03"s, "\x80\x05"s, "\x80\x02\x80\x04"s})
      EXPECT_NE(refusal(proto + item).find("old module names"), std::string::npos) << proto << item;
  }
}

}  // namespace pickle_exact_test
}  // namespace velloc::calibration::pickle
