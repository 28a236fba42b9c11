/*
 * Tests Pedestals::from_bytes and Pedestals::correct. A fixture runs a Python interpreter once per
 * suite to write gzip-compressed pickles of the same values in protocols 0 to 5. The tests then
 * check which of these decode into a table and which are refused, and with what reason. Hand-made
 * pickles cover shapes that no writer emits. The correction test traces how pedestal windows,
 * chosen by label, are subtracted block by block and where this stops on a missing cell.
 */
#include "velloc/calibration/pedestals.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "testsupport/temp_dir.hpp"
#include "velloc/calibration/tests/gzip_support.hpp"

namespace velloc::calibration {
namespace pedestals_test {

using namespace std::string_literals;

// Only this path is tried; when it is not executable, every fixture test is skipped rather than
// failed.
constexpr const char* kPython = "/usr/bin/python3";

// Writes, for every protocol 0..5, one file per case: the stored item as the
// Python side writes it (gzip.compress(pickle.dumps(value, protocol))).
constexpr const char* kWriter = R"PY(
import gzip, pickle, sys
out = sys.argv[1]
table = [[[1.5, -2.25, 3], [0.1, 1e30]], [[7]], []]
shared = [4.0, 5.0]

class Calibration:
    def __init__(self):
        self.data = table

cases = {
    "none": None,
    "dict_text_key": {"data": table, "note": "ignored"},
    "dict_bytes_key": {b"data": table},
    "list_first": [table, "meta"],
    "tuple_first": (tuple(tuple(tuple(w) for w in ch) for ch in table), 2),
    "shared_windows": {"data": [[shared, shared]]},
    "integers": {"data": [[[0, 255, -70000, 2**40, 2**70]]]},
    "no_data_key": {"table": table},
    "text_value": {"data": [[["1.0"]]]},
    "instance": Calibration(),
}
try:
    import numpy
    cases["numpy_array"] = {"data": numpy.zeros((2, 2, 2), dtype=numpy.float32)}
except ImportError:
    pass
for protocol in range(6):
    for name, value in cases.items():
        raw = pickle.dumps(value, protocol)
        with open(f"{out}/{name}-{protocol}", "wb") as f:
            f.write(gzip.compress(raw))
    raw = pickle.dumps({"data": table}, protocol)
    with open(f"{out}/trailing-{protocol}", "wb") as f:
        f.write(gzip.compress(raw + b"N."))
    with open(f"{out}/truncated-{protocol}", "wb") as f:
        f.write(gzip.compress(raw[:-3]))
    with open(f"{out}/not_gzip-{protocol}", "wb") as f:
        f.write(pickle.dumps(None, protocol))
)PY";

// The float form of the writer's table, including the empty third channel and the 3 and 7 written
// as Python ints.
const PedestalTable kTable = {{{1.5f, -2.25f, 3.0f}, {0.1f, 1e30f}}, {{7.0f}}, {}};

class PythonWrittenItems : public ::testing::Test {
 protected:
  // Runs once for the suite. If Python is missing, dir_ stays null and SetUp turns that into a
  // skip for each test; a nonzero exit of the writer fails the setup.
  static void SetUpTestSuite() {
    if (access(kPython, X_OK) != 0) return;
    dir_ = std::make_unique<testsupport::TempDir>();
    std::ofstream(*dir_ / "writer.py") << kWriter;
    const std::string command = kPython + " "s + (*dir_ / "writer.py").string() + " " + dir_->path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override {
    if (!dir_) GTEST_SKIP() << kPython << " is not available to write the items";
  }

  // Reads the file "name-protocol" from the directory. Returns nullopt when the file was never
  // written, as happens for numpy_array when the writer could not import numpy.
  static std::optional<common::Result<Pedestals, MiscDataError>> load(const std::string& name, int protocol) {
    std::ifstream in(*dir_ / (name + "-" + std::to_string(protocol)), std::ios::binary);
    if (!in) return std::nullopt;
    const std::vector<std::uint8_t> item((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Pedestals::from_bytes(item);
  }

  static inline std::unique_ptr<testsupport::TempDir> dir_;
};

TEST_F(PythonWrittenItems, TableFormsDecodeInEveryProtocol) {
  struct Case {
    const char* name;
    PedestalTable expected;
  } cases[] = {
      {"dict_text_key", kTable},
      // Before protocol 3 a byte string is spelt as a call of an encoding function,
      // one of the forms the grammar knows.
      {"dict_bytes_key", kTable},
      {"list_first", kTable},
      {"tuple_first", kTable},
      {"shared_windows", {{{4.0f, 5.0f}, {4.0f, 5.0f}}}},
      {"integers", {{{0.0f, 255.0f, -70000.0f, 1099511627776.0f, 1180591620717411303424.0f}}}},
  };
  // Every case must exist and decode in every protocol, because the writer writes each of these
  // cases for every protocol.
  for (int protocol = 0; protocol <= 5; ++protocol) {
    for (const auto& c : cases) {
      auto result = load(c.name, protocol);
      ASSERT_TRUE(result.has_value()) << c.name;
      ASSERT_TRUE(result->ok()) << c.name << " protocol " << protocol << ": " << result->error().detail;
      // 2**40 and 2**70 are powers of two and -70000 fits a float's 24-bit significand, so their
      // float forms compare exactly.
      EXPECT_EQ((*result)->data, c.expected) << c.name << " protocol " << protocol;
    }
  }
}

TEST_F(PythonWrittenItems, NoneIsInvalidMiscDataAndOtherFormsAreSerializationErrors) {
  struct Refused {
    const char* name;
    const char* reason;
  } refused[] = {
      {"no_data_key", "no \"data\" key"},
      {"text_value", "not a number"},
      {"instance", "global __main__.Calibration is forbidden"},
      // A numpy array is a value of the grammar, but not a pedestal table.
      {"numpy_array", "the table is not a list of channels"},
      {"trailing", "bytes after STOP"},
      {"truncated", "truncated"},
      {"not_gzip", "gzip:"},
  };
  for (int protocol = 0; protocol <= 5; ++protocol) {
    // None is refused as InvalidMiscData rather than as a SerializationError.
    auto none = load("none", protocol);
    ASSERT_TRUE(none.has_value());
    ASSERT_FALSE(none->ok());
    EXPECT_EQ(none->error().kind, MiscDataError::Kind::InvalidMiscData) << protocol;
    // The trailing, truncated and not_gzip files are damaged copies written by the script itself;
    // each refusal's reason is matched as a substring of the detail.
    for (const auto& r : refused) {
      auto result = load(r.name, protocol);
      if (!result) continue;  // no numerical library to write the array with
      ASSERT_FALSE(result->ok()) << r.name << " protocol " << protocol;
      EXPECT_EQ(result->error().kind, MiscDataError::Kind::SerializationError) << r.name;
      EXPECT_NE(result->error().detail.find(r.reason), std::string::npos) << result->error().detail;
    }
  }
}

// Hand-made items whose shapes no ordinary writer produces.
TEST(PedestalsFromBytes, OddShapesAreRefusedWithoutLooping) {
  struct Case {
    std::string pickle;
    const char* expected;
  } cases[] = {
      {"]q\x00h\x00"
       "a."s,
       "holds itself"},  // a list that holds itself
      {"]."s, "empty"},  // no table in the list
      {"K\x01."s, "expected None, a mapping or a list"},
      {"](]K\x01"
       "ae."s,
       "not a list of windows"},  // table of numbers
      {"](](](](\x88"
       "eeee."s,
       "not a number"},  // bools are not pedestal values
  };
  // None of these pickles has a protocol header. The self-holding list must be refused with "holds
  // itself". Each of the others fails at the first level whose shape is wrong: an empty list with
  // no table, a bare int, a table whose channel is the number 1, and a window holding True.
  for (const auto& c : cases) {
    auto result = Pedestals::from_bytes(testing::gzip_compress(c.pickle));
    ASSERT_FALSE(result.ok()) << c.expected;
    EXPECT_EQ(result.error().kind, MiscDataError::Kind::SerializationError);
    EXPECT_NE(result.error().detail.find(c.expected), std::string::npos) << result.error().detail;
  }
}

struct TestEvent : EventLists {};

TestEvent make_event(ChannelSamples samples, ChannelLabels labels) {
  TestEvent e;
  e.samples = std::move(samples);
  e.labels = std::move(labels);
  return e;
}

TEST(PedestalsCorrect, SubtractsByWindowLabelAndStopsAtTheFirstMissingCell) {
  // Channel 0 of the table has windows 5 = {1, 2} and 6 = {3, 4}.
  PedestalTable table(2);
  table[0].resize(7);
  table[0][5] = {1, 2};
  table[0][6] = {3, 4};
  table[1] = {{10, 20}};
  PedestalTable up_to_window_5 = table;
  up_to_window_5[0].resize(6);
  PedestalTable short_window = table;
  short_window[0][6] = {3};

  // With two samples per window, labels {5, 6} map samples 0-1 to window 5 and samples 2-3 to
  // window 6. This gives 10-1, 11-2, 12-3 and 13-4, which is 9 in each place.
  const ChannelSamples four = {{10, 11, 12, 13}};
  struct Case {
    const char* name;
    PedestalTable table;
    TestEvent event;
    std::uint64_t channels, samples;
    bool ok;
    ChannelSamples after;
  } cases[] = {
      {"labels select windows", table, make_event(four, {{5, 6}}), 1, 2, true, {{9, 9, 9, 9}}},
      {"missing window", up_to_window_5, make_event(four, {{5, 6}}), 1, 2, false, {{9, 9, 12, 13}}},
      {"window shorter than block", short_window, make_event(four, {{5, 6}}), 1, 2, false, {{9, 9, 9, 13}}},
      {"more samples than labels",
       table,
       make_event({{10, 11, 12, 13, 14}}, {{5, 6}}),
       1,
       2,
       false,
       {{9, 9, 9, 9, 14}}},
      {"fewer samples than labels", table, make_event({{10, 11, 12}}, {{5, 6}}), 1, 2, true, {{9, 9, 9}}},
      {"empty labels leave samples",
       table,
       make_event({{10, 11}, {1, 2}}, {{}, {0}}),
       2,
       2,
       true,
       {{10, 11}, {-9, -18}}},
      {"params with more channels", table, make_event(four, {{5, 6}}), 2, 2, false, {{9, 9, 9, 9}}},
      {"params with fewer channels",
       table,
       make_event({{10, 11, 12, 13}, {1, 2}}, {{5, 6}, {0}}),
       1,
       2,
       true,
       {{9, 9, 9, 9}, {1, 2}}},
      {"labels without samples list", table, make_event({}, {{5}}), 1, 2, false, {}},
      {"channel beyond the table", table, make_event({{1}, {1}, {1}}, {{}, {}, {0}}), 3, 2, false, {{1}, {1}, {1}}},
      {"no samples per window", table, make_event(four, {{5, 6}}), 1, 0, false, four},
      {"no samples per window, no samples", table, make_event({{}}, {{5}}), 1, 0, true, {{}}},
  };
  // Correction works in place and stops at the first block or cell it cannot serve, so the blocks
  // before that point stay corrected. For example, the short window leaves 13 because window 6 has
  // no second value.
  for (auto& c : cases) {
    const Pedestals pedestals{c.table};
    // The channel count of Params decides how many channels are corrected. A count of 1 leaves the
    // event's second channel as {1, 2}, while 2 against a one-channel event fails after channel 0
    // is already corrected.
    const Params params("tilsarv3", c.channels, 8, c.samples);
    // A channel with no labels is left as it is. In the empty-labels case only channel 1 changes:
    // 1-10 = -9 and 2-20 = -18.
    auto status = pedestals.correct(c.event, params);
    EXPECT_EQ(status.ok(), c.ok) << c.name;
    if (!status.ok()) {
      EXPECT_EQ(status.error(), CalibrationError::InvalidDataShape) << c.name;
    }
    // Zero samples per window, or a channel past the table, fails with the samples untouched. Zero
    // samples per window is accepted only when the event has no samples.
    EXPECT_EQ(c.event.samples, c.after) << c.name;
  }
}

}  // namespace pedestals_test
}  // namespace velloc::calibration
