/*
 * Tests of the pickle decoder that build each input as a string of opcodes, decode it through
 * decode_text with default or given Limits, and then check either the kinds and values in the
 * resulting Document or that decoding fails with a SerializationError whose detail holds a given
 * phrase. decode_text and expect_refused are the one path every case takes: testing::bytes turns
 * the text into bytes, and decode reads them. The cases cover scalar and text opcodes, memo
 * identity and sharing, calls outside the accepted forms, numpy forms, malformed streams, and
 * bounds on nesting, elements, objects, memo indices and copies.
 */
#include "velloc/calibration/pickle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "velloc/calibration/tests/gzip_support.hpp"

namespace velloc::calibration::pickle {
namespace pickle_test {

using namespace std::string_literals;

// Limits{} gives the decoder's default bounds; the tests pass their own Limits only where a small
// bound makes the refusal cheap to reach.
common::Result<Document, MiscDataError> decode_text(const std::string& data, const Limits& limits = {}) {
  const auto b = testing::bytes(data);
  return decode(b, limits);
}

// Decoding must fail with a serialization error whose text holds `expected`.
void expect_refused(const std::string& data, const std::string& expected, const Limits& limits = {}) {
  // ASSERT_FALSE returns from this helper alone, so a case that is wrongly accepted is reported
  // and the caller's loop goes on to the next case.
  auto result = decode_text(data, limits);
  ASSERT_FALSE(result.ok()) << "accepted: " << expected;
  EXPECT_EQ(result.error().kind, MiscDataError::Kind::SerializationError);
  EXPECT_NE(result.error().detail.find(expected), std::string::npos) << result.error().detail;
}

// Each opcode that yields a number, read back as a double so Int, Bool, BigInt and Float compare
// alike; for example "M\x01\x02" is little-endian, giving 0x0201 = 513, and "\x8a\x01\xff" is a
// one-byte two's-complement -1.
TEST(Pickle, ScalarForms) {
  struct Case {
    std::string data;
    Kind kind;
    // A BigInt is compared through its nearest double, so 123456789012345678901234567890 only has
    // to round to the same value.
    double number;  // Int, BigInt, Float, Bool
  } cases[] = {
      {"I42\n."s, Kind::Int, 42},
      {"I-7\n."s, Kind::Int, -7},
      {"I01\n."s, Kind::Bool, 1},
      {"\x80\x02\x89."s, Kind::Bool, 0},
      {"L123456789012345678901234567890L\n."s, Kind::BigInt, 123456789012345678901234567890.0},
      {"K\xff."s, Kind::Int, 255},
      {"M\x01\x02."s, Kind::Int, 0x0201},
      {"J\xfe\xff\xff\xff."s, Kind::Int, -2},
      {"\x8a\x01\xff."s, Kind::Int, -1},
      {"\x8a\x00."s, Kind::Int, 0},
      {"\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x01."s, Kind::BigInt, 18446744073709551616.0},
      {"\x8a\x09\xff\xff\xff\xff\xff\xff\xff\xff\xfe."s, Kind::BigInt, -18446744073709551617.0},
      {"F-2.5e3\n."s, Kind::Float, -2500},
      {"G\x3f\xf8\x00\x00\x00\x00\x00\x00."s, Kind::Float, 1.5},
  };
  for (const auto& c : cases) {
    auto doc = decode_text(c.data);
    ASSERT_TRUE(doc.ok()) << c.data << ": " << doc.error().detail;
    const Value v = doc->root();
    EXPECT_EQ(v.kind, c.kind) << c.data;
    // Int and Bool keep their value in `integer`, while BigInt and Float keep it in `real`.
    const double got = v.kind == Kind::Int || v.kind == Kind::Bool ? static_cast<double>(v.integer) : v.real;
    EXPECT_EQ(got, c.number) << c.data;
  }
}

TEST(Pickle, TextAndByteStringForms) {
  struct Case {
    std::string data;
    Kind kind;
    std::string expected;
  } cases[] = {
      {"Vd\\u00e4ta \\U0001F600 \\\\u0041\n."s, Kind::Text, "d\xc3\xa4ta \xf0\x9f\x98\x80 \\\\u0041"},
      {"V\xe4\n."s, Kind::Text, "\xc3\xa4"},
      {"\x8c\x04"
       "data."s,
       Kind::Text, "data"},
      {"X\x02\x00\x00\x00ok."s, Kind::Text, "ok"},
      {"S'da\\x74a\\n\\'\\101'\n."s, Kind::Bytes, "data\n'A"},
      {"U\x03"
       "abc."s,
       Kind::Bytes, "abc"},
      {"C\x01z."s, Kind::Bytes, "z"},
      {"B\x00\x00\x00\x00."s, Kind::Bytes, ""},
  };
  for (const auto& c : cases) {
    auto doc = decode_text(c.data);
    ASSERT_TRUE(doc.ok()) << c.data << ": " << doc.error().detail;
    EXPECT_EQ(doc->root().kind, c.kind) << c.data;
    // string() gives UTF-8 for Text and the raw bytes for Bytes.
    EXPECT_EQ(doc->string(doc->root()), c.expected) << c.data;
  }
}

// A list memoized before its items are appended, and reached twice, is one
// object: items appended through the memo show in both places. A list that
// holds itself nests without end and is refused.
TEST(Pickle, MemoKeepsContainerIdentity) {
  // MARK, an empty list memoized at 0 and fetched again, then LIST makes [L, L]; 7 is then
  // appended to L through the memo, and POP drops L, leaving the outer list as the root.
  auto doc = decode_text("(]q\x00h\x00l"s +
                         "h\x00K\x07"
                         "a0."s);
  ASSERT_TRUE(doc.ok()) << doc.error().detail;
  auto outer = doc->items(doc->root());
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer[0].ref, outer[1].ref);
  auto inner = doc->items(outer[0]);
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(inner[0].integer, 7);

  // The list is fetched from its own memo slot and appended into itself, which makes a cycle.
  expect_refused(
      "]q\x00h\x00"
      "a."s,
      "a container that holds itself");
  // Lists nested by appending each into the one above before it is filled:
  // every depth counted on the way is 2, the value nests 100 levels.
  std::string late = "]q\x00"s;
  // Each list i is stored at memo index i with LONG_BINPUT and then popped, so the stack never
  // holds more than one of them.
  for (int i = 1; i < 100; ++i) late += "]r" + std::string(reinterpret_cast<const char*>(&i), 4) + "0";
  for (int i = 0; i + 1 < 100; ++i) {
    const int next = i + 1;
    // List i+1 is fetched and appended into list i, and the result is popped, which chains the
    // lists without the stack growing.
    late += "j" + std::string(reinterpret_cast<const char*>(&i), 4) + "j" +
            std::string(reinterpret_cast<const char*>(&next), 4) + "a0";
  }
  expect_refused(late + "h\x00."s, "nesting deeper than 64");
}

// A number held in two places (memo, DUP, the list a set is made of) is one
// part, numbered for the reader; one held once stays inline.
TEST(Pickle, SharedNumbersAreNumberedOnce) {
  // The float is memoized and fetched (items 0 and 1), 7 is pushed twice by DUP, which is opcode
  // '2' (items 2 and 3), and 8 is held once (item 4). The list that the set is built from holds 9
  // alongside the set, so three scalars are shared.
  auto doc = decode_text("\x80\x02(G\x7f\xf8\x00\x00\x00\x00\x00\x00q\x00h\x00K\x07\x32K\x08"s +
                         "c__builtin__\nset\n]K\x09" "a\x85R"s + "l."s);
  ASSERT_TRUE(doc.ok()) << doc.error().detail;
  auto items = doc->items(doc->root());
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(doc->shared_scalar_count(), 3u);
  EXPECT_EQ(items[0].flags & kSharedScalar, kSharedScalar);
  EXPECT_EQ(items[0].ref, items[1].ref);
  EXPECT_EQ(items[2].flags & kSharedScalar, kSharedScalar);
  EXPECT_EQ(items[2].ref, items[3].ref);
  EXPECT_NE(items[0].ref, items[2].ref);
  EXPECT_EQ(items[4].flags, 0);
  EXPECT_EQ(doc->items(items[5])[0].flags & kSharedScalar, kSharedScalar);
}

// Slots far apart cost one entry each, not room for every slot below them; a
// MEMOIZE takes the next slot after the number of slots written. Indices stay
// below the bound on memo entries, as another reader may make room for all below.
TEST(Pickle, MemoIndicesMayBeSparseBelowTheBound) {
  // K5 and K6 go to slots 1048574 and 1048575 via LONG_BINPUT; MEMOIZE then takes slot 2, because
  // two slots have been written, and h\x02 reads 7 back from it.
  auto doc = decode_text(
      "K\x05r\xfe\xff\x0f\x00K\x06r\xff\xff\x0f\x00K\x07\x94"
      "j\xfe\xff\x0f\x00j\xff\xff\x0f\x00h\x02\x87."s,
      Limits{64, 16});
  ASSERT_TRUE(doc.ok()) << doc.error().detail;
  auto items = doc->items(doc->root());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].integer, 5);
  EXPECT_EQ(items[1].integer, 6);
  EXPECT_EQ(items[2].integer, 7);

  // Index 0x00100000 equals the entry bound, so the bound is exclusive.
  expect_refused("Nr\x00\x00\x10\x00."s, "memo index 1048576 beyond the 1048576 entries");
  // The largest 32-bit index is refused outright rather than wrapping around.
  expect_refused("Nr\xff\xff\xff\xff."s, "memo index 4294967295 beyond");
  // With a third limit of 10, index 99 is already past the memo bound, far below the default of
  // 1048576.
  expect_refused("Np99\n."s, "memo index 99 beyond", Limits{64, 16, 10});
}

// Each case must be refused with a detail that names the global, opcode or call at fault.
TEST(Pickle, CallsOutsideTheFormsAreRefusedByName) {
  struct Case {
    std::string data;
    const char* name;
  } cases[] = {
      {"cos\nsystem\n(S'echo'\ntR."s, "global os.system is forbidden"},
      {"\x80\x04\x8c\x0b"
       "collections\x8c\x08"
       "ChainMap\x93)R."s,
       "global collections.ChainMap is forbidden"},
      {"cbuiltins\nlist\n)R."s, "call of builtins.list with 0 arguments"},
      {"\x80\x04\x8c\x08"
       "builtins\x8c\x04list\x93)R."s,
       "call of builtins.list"},
      {"c__builtin__\nbytearray\n(I1073741824\ntR."s, "call of __builtin__.bytearray"},
      {"N)R."s, "a call of something that is not a global"},
      {"}N\x62."s, "a state that is not a tuple"},
      {"}(tb."s, "a state set on something other than"},
      {"(ibuiltins\nobject\n."s, "INST"},
      {"(N\x6f."s, "OBJ"},
      {"N)\x81."s, "NEWOBJ"},
      {"N)}\x92."s, "NEWOBJ_EX"},
      {"P1\n."s, "PERSID"},
      {"NQ."s, "BINPERSID"},
      {"\x82\x01."s, "EXT1"},
      {"\x83\x01\x00."s, "EXT2"},
      {"\x84\x01\x00\x00\x00."s, "EXT4"},
      {"\x97."s, "NEXT_BUFFER"},
      {"N\x98."s, "READONLY_BUFFER"},
      {"\xff."s, "unknown opcode 0xff"},
      {"cbuiltins\nset\n."s, "global builtins.set is not a value"},
  };
  for (const auto& c : cases) expect_refused(c.data, c.name);
}

// The numpy forms: a dtype of plain numbers and no fields, data of exactly
// shape x itemsize bytes.
TEST(Pickle, NumpyFormsAreCheckedWhole) {
  // dtype('f8', 0, 1); plain_state is then applied to it by BUILD.
  const std::string dtype_f8 = "cnumpy\ndtype\n(Vf8\nI00\nI01\ntR";
  const std::string plain_state = "(I3\nV<\nNNNI-1\nI-1\nI0\ntb";
  const std::string scalar = "cnumpy.core.multiarray\nscalar\n(" + dtype_f8 + plain_state;
  // Builds _frombuffer(bytes, dtype, shape, 'C'); SHORT_BINBYTES takes a one-byte length, so
  // `data` must stay under 256 bytes.
  auto from_buffer = [&](const std::string& data, const std::string& shape) {
    return "cnumpy.core.numeric\n_frombuffer\n(C" + std::string(1, static_cast<char>(data.size())) + data +
           dtype_f8 + plain_state + "(" + shape + "tVC\ntR.";
  };
  // Eight zero bytes, exactly the item size of one f8, so the scalar is accepted.
  auto good = decode_text(scalar + "C\x08" + std::string(8, '\0') + "tR.");
  ASSERT_TRUE(good.ok()) << good.error().detail;
  EXPECT_EQ(good->root().kind, Kind::Scalar);
  auto array = decode_text(from_buffer(std::string(16, '\0'), "I2\n"));
  ASSERT_TRUE(array.ok()) << array.error().detail;
  EXPECT_EQ(array->array(array->root()).shape, std::vector<std::uint64_t>{2});

  expect_refused(scalar + "C\x07" + std::string(7, '\0') + "tR.", "bytes of another size");
  // Three f8 items need 3 × 8 = 24 bytes, but only 16 are given.
  expect_refused(from_buffer(std::string(16, '\0'), "I3\n"), "16 bytes for a shape that needs 24");
  // This shape times the 8-byte item size goes past 64 bits, which is refused before any
  // multiplication result is used.
  expect_refused(from_buffer(std::string(16, '\0'), "I4611686018427387904\nI4\n"), "shape too large");
  expect_refused("cnumpy.core.multiarray\nscalar\n(cnumpy\ndtype\n(VV1073741824\nI00\nI01\ntRtR.",
                 "is not a plain number");
  // Named fields, one of them far outside the item.
  expect_refused(dtype_f8 + "(I3\nV|\nN(Va\nt(dVa\n(" + dtype_f8 + "I1099511627776\ntsI8\nI1\nI0\ntb.",
                 "fields or a subarray");
  // A dtype with a state but no scalar or array to use it is not a decoded form.
  expect_refused(dtype_f8 + plain_state + ".", "a numpy dtype on its own");
}

// Declared lengths far larger than the input must fail as truncated or negative without first
// reserving that much memory.
TEST(Pickle, MalformedInputIsRefusedWithoutLargeAllocations) {
  struct Case {
    std::string data;
    const char* expected;
  } cases[] = {
      {""s, "truncated"},
      {"\x80\x04N"s, "truncated"},
      {"I12"s, "truncated"},
      {"X\xff\xff\xff\x7f"s, "truncated"},
      {"\x8d\xff\xff\xff\xff\xff\xff\xff\xff"s, "truncated"},
      {"\x8e\x00\x00\x00\x00\x00\x00\x00\x40x."s, "truncated"},
      {"\x8b\xff\xff\xff\x7f."s, "truncated"},
      {"\x8b\xff\xff\xff\xff."s, "negative byte count"},
      {"T\xff\xff\xff\xff."s, "negative byte count"},
      {"\x95\xff\xff\xff\xff\xff\xff\xff\xff."s, "truncated frame"},
      {"\x80\x06N."s, "unsupported protocol"},
      {"N.."s, "1 bytes after STOP"},
      {"N.\x00\x00"s, "2 bytes after STOP"},
      {"."s, "stack underflow"},
      {"Na."s, "stack underflow"},
      {"K\x01K\x02"
       "a."s,
       "not a list"},
      {"]NNs."s, "not a dict"},
      {"(NNNd."s, "odd number"},
      {"e."s, "MARK expected"},
      {"h\x05."s, "memo entry 5 not found"},
      {"I1x\n."s, "invalid integer"},
      {"Fone\n."s, "invalid float"},
      {"Sabc\n."s, "quoted"},
      {"V\\u12\n."s, "invalid escape"},
  };
  for (const auto& c : cases) expect_refused(c.data, c.expected);
}

TEST(Pickle, NestingAndElementCountAreBounded) {
  const std::size_t deep = 100000;
  // 100000 MARKs followed by TUPLEs are refused at depth 64, long before they are all read.
  expect_refused(std::string(deep, '(') + std::string(deep, 't') + ".", "nesting deeper than 64");
  expect_refused(std::string(deep, ']') + std::string(deep - 1, 'a') + ".", "nesting deeper than 64");
  // Each DUP copies one element into the count, so 100000 copies pass a limit of 1000.
  expect_refused("]" + std::string(deep, '2') + ".", "more than 1000 elements", Limits{64, 1000});

  // Exactly 64 nested lists are within the bound; one more level would be refused.
  std::string nested64 = std::string(64, ']') + std::string(63, 'a') + ".";
  EXPECT_TRUE(decode_text(nested64).ok());
}

}  // namespace pickle_test
}  // namespace velloc::calibration::pickle

namespace velloc::calibration::pickle {
namespace pickle_test {

// Forms that copy what the memo holds are charged for every copy.
TEST(Pickle, CopiesThroughTheMemoAreCharged) {
  // Each case copies a memoized value many times: 100 Nones, 100 empty sets, two sets built from
  // one list of 40 items, and two encodings of one 40-character text. Every copy counts against
  // the elements, objects or bytes limit.
  struct Case {
    std::string data;
    const char* expected;
    Limits limits;
  } cases[] = {
      {"(" + std::string(100, 'N') + "l."s, "more than 50 elements", Limits{64, 50, 1000}},
      {"(" + std::string(100, '\x8f') + "l."s, "more than 20 objects", Limits{64, 1000, 20}},
      {"Nr\x00\x00\x10\x00."s, "memo index 1048576 beyond", Limits{}},
      {"((" + std::string(40, 'N') + "lp0\ncbuiltins\nset\n(g0\ntRcbuiltins\nset\n(g0\ntRl."s,
       "more than 100 elements", Limits{64, 100, 1000}},
      {"(c_codecs\nencode\n(V" + std::string(40, 'x') + "\np0\nVlatin1\ntR" +
           "c_codecs\nencode\n(g0\nVlatin1\ntR" + "l."s,
       "more than 64 bytes", Limits{64, 1000, 1000, 64}},
  };
  for (const auto& c : cases) expect_refused(c.data, c.expected, c.limits);
}

}  // namespace pickle_test
}  // namespace velloc::calibration::pickle
