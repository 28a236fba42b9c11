// Reads of events while two acquisitions swap names: whichever directory a
// read finds under the name, it answers from that one alone, never with one
// directory's layout applied to the other's files.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/event_reads.hpp"

namespace velloc::acquisition {
namespace name_races_test {

namespace fs = std::filesystem;
using chunk::io::Waiting;
using testing::create_acquisition;
using testing::event_bytes;
using testing::write_chunk;

// "a" holds events 0..14 in chunks of 5, 7 and 3; "b" events 1000..1012 in
// chunks of 4 and 9. Read under one name, index i is event i or event 1000 + i,
// and only "a" has an index 13 or 14.
constexpr std::uint64_t kOtherFirst = 1000;
constexpr std::uint64_t kEventsOfA = 15;
constexpr std::uint64_t kEventsOfB = 13;
constexpr int kReadsPerReader = 3000;

// What a read of index `index` under the name may answer: an event of either
// directory at that index, or nothing.
bool answer_is_whole(std::uint64_t index, const std::string& bytes) {
  auto is = [&](std::uint64_t event) {
    const auto expected = event_bytes(event);
    return bytes == std::string(expected.begin(), expected.end());
  };
  if (index < kEventsOfB && is(kOtherFirst + index)) return true;
  return index < kEventsOfA && is(index);
}

// A read of event `index` under the name "a": its bytes, or nothing when it failed.
using Read = std::function<std::optional<std::string>(std::uint64_t index)>;

class NameRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root);
    create_acquisition(root / "a");
    write_chunk(root / "a", 0, 0, 5);
    write_chunk(root / "a", 1, 5, 7);
    write_chunk(root / "a", 2, 12, 3);
    create_acquisition(root / "b");
    write_chunk(root / "b", 0, kOtherFirst, 4);
    write_chunk(root / "b", 1, kOtherFirst + 4, 9);
  }

  // Wrong answers given by four readers while the names swap without pause.
  int wrong_answers_while_swapping(const Read& read) {
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      std::error_code ignored;
      while (!done.load()) {
        fs::rename(root / "a", root / "spare", ignored);
        fs::rename(root / "b", root / "a", ignored);
        fs::rename(root / "spare", root / "b", ignored);
      }
    });
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&, t] {
        for (int n = 0; n < kReadsPerReader; ++n) {
          const std::uint64_t index = static_cast<std::uint64_t>(n * 5 + t) % (kEventsOfA + 2);
          const auto got = read(index);
          if (got && !answer_is_whole(index, *got)) ++wrong;
        }
      });
    }
    for (auto& reader : readers) reader.join();
    done = true;
    swapper.join();
    return wrong.load();
  }

  testsupport::TempDir temp;
  fs::path root = temp / "root";
};

TEST_F(NameRacesTest, AHandleOnAPathReadsOneDirectoryPerRead) {
  const Acquisition handle = *Acquisition::open(root / "a");
  const int wrong = wrong_answers_while_swapping([&](std::uint64_t index) -> std::optional<std::string> {
    auto got = handle.get(index);
    if (!got.ok()) return std::nullopt;
    return std::string(got->begin(), got->end());
  });
  EXPECT_EQ(wrong, 0);
}

TEST_F(NameRacesTest, ServerReadsOfANameReadOneDirectoryPerRead) {
  const auto below = std::make_shared<const RootDir>(root);
  EventReads reads;
  const int wrong = wrong_answers_while_swapping([&](std::uint64_t index) -> std::optional<std::string> {
    chunk::EventOut out;
    auto got = reads.read(below, "a", index, out, Waiting::Refused);
    if (!got.ok() && got.error() == EventReadError::WouldWait)
      got = reads.read(below, "a", index, out, Waiting::Allowed);
    if (!got.ok()) return std::nullopt;
    return out.bytes;
  });
  EXPECT_EQ(wrong, 0);
}

}  // namespace name_races_test
}  // namespace velloc::acquisition
