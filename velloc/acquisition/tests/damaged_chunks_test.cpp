// Acquisitions whose chunk files are damaged, read event by event through the
// library (`Acquisition::get`) and as a server reads them (`EventReads`, the
// first read of a name and the later ones that read what it learnt). Every
// read answers the event's bytes or a clear error, never a crash or a block,
// and allocates nothing beyond what the chunk files hold: this file replaces
// operator new to see the largest allocation of each read, and refuses any far
// beyond, so that a read that sizes its buffer from a damaged entry fails here
// instead of taking the machine's memory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "testsupport/acquisition_files.hpp"
#include "testsupport/allocation_watch.hpp"
#include "testsupport/no_block.hpp"
#include "testsupport/temp_dir.hpp"
#include "velloc/acquisition/acquisition.hpp"
#include "velloc/acquisition/chunk.hpp"
#include "velloc/acquisition/event_reads.hpp"

namespace velloc::acquisition {
namespace damaged_chunks_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using chunk::IndexEntry;
using chunk::io::Waiting;
using testing::event_bytes;
using Kind = AcquisitionError::Kind;

// Far more than any read of these small files needs, far less than a length
// taken from a damaged entry; and far beyond, what is refused rather than made.
constexpr std::size_t kReadAllocationBound = 1 << 20;
constexpr std::size_t kRefusedAllocation = std::size_t{256} << 20;
// The size of a ".bin" that a truncation lengthened as far as an entry may reach.
constexpr std::uint64_t kSparseSize = std::uint64_t{1} << 32;

// What reading one event answers: the bytes of stored event n, other bytes, or
// the library's error (the server answers every error alike).
struct Failed {
  Kind kind;
};
// A server's read of an event longer than it holds: left in its file, this
// long, beginning with these bytes.
struct InFile {
  std::uint64_t length;
  Bytes head;
};
using Answer = std::variant<std::uint64_t, Bytes, Failed, InFile>;
const Answer kOut = Failed{Kind::IndexOutOfBounds};
const Answer kInvalid = Failed{Kind::InvalidPath};
const Answer kEmpty = Bytes{};

// The bytes of chunk 1, which holds events 3, 4 and 5 when undamaged.
struct Pair {
  Bytes bin;
  Bytes idx;

  IndexEntry entry(std::size_t k) const { return IndexEntry::decode(idx.data() + k * IndexEntry::kSize); }
  void set(std::size_t k, IndexEntry entry) { entry.encode(idx.data() + k * IndexEntry::kSize); }
  std::uint32_t bin_size() const { return static_cast<std::uint32_t>(bin.size()); }
  // The entry of event 4, the one most cases damage.
  std::uint32_t four() const { return entry(1).offset; }
  void four_at(std::uint32_t offset, std::uint32_t length) { set(1, {offset, length}); }
};

Pair chunk_one() {
  const std::string metadata = testing::kMetadataText;
  chunk::MetadataSectorHeader header;
  header.metadata_sector_length = static_cast<std::uint32_t>(metadata.size());
  Pair pair;
  const auto head = header.to_bytes();
  pair.bin.assign(head.begin(), head.end());
  pair.bin.insert(pair.bin.end(), metadata.begin(), metadata.end());
  for (std::uint64_t event = 3; event < 6; ++event) {
    const Bytes bytes = event_bytes(event);
    std::uint8_t entry[IndexEntry::kSize];
    IndexEntry{pair.bin_size(), static_cast<std::uint32_t>(bytes.size())}.encode(entry);
    pair.idx.insert(pair.idx.end(), entry, entry + sizeof entry);
    pair.bin.insert(pair.bin.end(), bytes.begin(), bytes.end());
  }
  return pair;
}

void put_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Puts something in the place of chunk 1's file `name`, given the acquisition
// and a directory outside the root.
using Replace = std::function<void(const fs::path& run, const fs::path& outside)>;

Replace fifo_for(const char* name) {
  return [name](const fs::path& run, const fs::path&) {
    fs::remove(run / name);
    ASSERT_EQ(::mkfifo((run / name).c_str(), 0644), 0);
  };
}
Replace directory_for(const char* name) {
  return [name](const fs::path& run, const fs::path&) {
    fs::remove(run / name);
    fs::create_directory(run / name);
  };
}
// The undamaged file, moved beside the root with a link to it left in its place.
Replace link_outside_for(const char* name) {
  return [name](const fs::path& run, const fs::path& outside) {
    fs::rename(run / name, outside / name);
    fs::create_symlink(outside / name, run / name);
  };
}
// The ".bin" lengthened to 4 GiB by a truncation: it takes a few KiB on disk.
void sparse_bin(const fs::path& run, const fs::path&) { fs::resize_file(run / "1.bin", kSparseSize); }

Replace device_link_for(const char* name) {
  return [name](const fs::path& run, const fs::path&) {
    fs::remove(run / name);
    fs::create_symlink("/dev/zero", run / name);
  };
}

struct Case {
  const char* name;
  std::function<void(Pair&)> damage = [](Pair&) {};
  Replace replace = [](const fs::path&, const fs::path&) {};
  // Events 0, 1, ...; the last answer holds for every index beyond as well.
  std::vector<Answer> answers;
  std::optional<std::uint64_t> len;  // nothing where counting fails
  // Where the server, which follows no link out of its root, answers otherwise.
  std::optional<std::vector<Answer>> server_answers = std::nullopt;
  // Whether the library reads it: its reads allocate the length an entry
  // claims, as their caller asks, which no read here may.
  bool library_reads = true;
};

// Names the case where a test fails, rather than its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases() {
  using A = std::vector<Answer>;
  const A intact{0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, kOut};
  const A four_past_the_end{0u, 1u, 2u, 3u, kOut, 5u, 6u, 7u, kOut};
  const A chunk_one_ends_the_walk{0u, 1u, 2u, kOut};
  return {
      {.name = "undamaged", .answers = intact, .len = 8},
      {.name = "an entry reaching past the end",
       .damage = [](Pair& p) { p.four_at(p.four(), p.bin_size()); },
       .answers = four_past_the_end,
       .len = 8},
      {.name = "a length of 0xFFFFFFFF",
       .damage = [](Pair& p) { p.four_at(p.four(), 0xFFFF'FFFFu); },
       .answers = four_past_the_end,
       .len = 8},
      {.name = "offset and length at their largest",
       .damage = [](Pair& p) { p.four_at(0xFFFF'FFFFu, 0xFFFF'FFFFu); },
       .answers = four_past_the_end,
       .len = 8},
      {.name = "an empty entry past the end",
       .damage = [](Pair& p) { p.four_at(p.bin_size() + 1000, 0); },
       .answers = four_past_the_end,
       .len = 8},
      {.name = "an empty entry one past the end",
       .damage = [](Pair& p) { p.four_at(p.bin_size() + 1, 0); },
       .answers = four_past_the_end,
       .len = 8},
      {.name = "an empty entry at the end",
       .damage = [](Pair& p) { p.four_at(p.bin_size(), 0); },
       .answers = {0u, 1u, 2u, 3u, kEmpty, 5u, 6u, 7u, kOut},
       .len = 8},
      {.name = "an entry repeated",
       .damage = [](Pair& p) { p.set(2, p.entry(1)); },
       .answers = {0u, 1u, 2u, 3u, 4u, 4u, 6u, 7u, kOut},
       .len = 8},
      {.name = "an entry overlapping the next event",
       .damage = [](Pair& p) { p.four_at(p.four(), p.entry(1).length + 5); },
       .answers = {0u, 1u, 2u, 3u,
                   [] {
                     Bytes both = event_bytes(4);
                     const Bytes next = event_bytes(5);
                     both.insert(both.end(), next.begin(), next.begin() + 5);
                     return Answer{both};
                   }(),
                   5u, 6u, 7u, kOut},
       .len = 8},
      {.name = "the .bin cut inside an event",
       .damage = [](Pair& p) { p.bin.resize(p.four() + 5); },
       .answers = {0u, 1u, 2u, 3u, kOut, kOut, 6u, 7u, kOut},
       .len = 8},
      {.name = "the .bin cut inside its header",
       .damage = [](Pair& p) { p.bin.resize(4); },
       .answers = {0u, 1u, 2u, kOut, kOut, kOut, 6u, 7u, kOut},
       .len = 8},
      {.name = "the .bin extended",
       .damage = [](Pair& p) { p.bin.resize(p.bin.size() + 5000); },
       .answers = intact,
       .len = 8},
      {.name = "trailing bytes in the .idx",
       .damage = [](Pair& p) { p.idx.resize(p.idx.size() + 5, 0xFF); },
       .answers = intact,
       .len = 8},
      {.name = "the .idx cut inside an entry",
       .damage = [](Pair& p) { p.idx.resize(2 * IndexEntry::kSize + 3); },
       .answers = {0u, 1u, 2u, 3u, 4u, 6u, 7u, kOut},
       .len = 7},
      {.name = "an empty .idx",
       .damage = [](Pair& p) { p.idx.clear(); },
       .answers = {0u, 1u, 2u, 6u, 7u, kOut},
       .len = 5},
      {.name = "a FIFO for the .bin", .replace = fifo_for("1.bin"), .answers = chunk_one_ends_the_walk, .len = 3},
      {.name = "a FIFO for the .idx", .replace = fifo_for("1.idx"), .answers = chunk_one_ends_the_walk, .len = 3},
      {.name = "a directory for the .bin",
       .replace = directory_for("1.bin"),
       .answers = {0u, 1u, 2u, kInvalid, kInvalid, kInvalid, 6u, 7u, kOut},
       .len = 8},
      {.name = "a directory for the .idx",
       .replace = directory_for("1.idx"),
       .answers = {0u, 1u, 2u, kInvalid},
       .len = std::nullopt},
      {.name = "a link to a device for the .bin",
       .replace = device_link_for("1.bin"),
       .answers = chunk_one_ends_the_walk,
       .len = 3},
      {.name = "a link leading outside for the .bin",
       .replace = link_outside_for("1.bin"),
       .answers = intact,
       .len = 8,
       .server_answers = chunk_one_ends_the_walk},
      {.name = "a sparse .bin with an entry of nearly 4 GiB",
       .damage = [](Pair& p) { p.four_at(p.four(), static_cast<std::uint32_t>(kSparseSize - p.four())); },
       .replace = sparse_bin,
       .answers = intact,
       .len = 8,
       .server_answers = A{0u, 1u, 2u, 3u,
                           [] {
                             Bytes head = event_bytes(4);
                             const Bytes next = event_bytes(5);
                             head.insert(head.end(), next.begin(), next.end());
                             head.resize(head.size() + 64);
                             return Answer{InFile{kSparseSize - chunk_one().four(), head}};
                           }(),
                           5u, 6u, 7u, kOut},
       .library_reads = false},
      {.name = "a link leading outside for the .idx",
       .replace = link_outside_for("1.idx"),
       .answers = intact,
       .len = 8,
       .server_answers = chunk_one_ends_the_walk},
  };
}

std::string shown(const Answer& answer) {
  if (const auto* event = std::get_if<std::uint64_t>(&answer)) return "event " + std::to_string(*event);
  if (const auto* in_file = std::get_if<InFile>(&answer)) return std::to_string(in_file->length) + " bytes in the file";
  if (const auto* bytes = std::get_if<Bytes>(&answer)) return std::to_string(bytes->size()) + " other bytes";
  return AcquisitionError(std::get<Failed>(answer).kind).debug();
}

Bytes expected_bytes(const Answer& answer) {
  if (const auto* event = std::get_if<std::uint64_t>(&answer)) return event_bytes(*event);
  return std::get<Bytes>(answer);
}

// The index read beyond the answers listed: the next one, and the largest ones.
std::vector<std::uint64_t> indexes(const std::vector<Answer>& answers) {
  std::vector<std::uint64_t> all;
  for (std::uint64_t index = 0; index <= answers.size(); ++index) all.push_back(index);
  all.push_back(~std::uint64_t{0});
  all.push_back(~std::uint64_t{0} / IndexEntry::kSize + 1);  // times 8 wraps to 0
  return all;
}

const Answer& answer_at(const std::vector<Answer>& answers, std::uint64_t index) {
  return answers[std::min<std::uint64_t>(index, answers.size() - 1)];
}

// The first `size` bytes of an event left in its file.
Bytes head_in_file(const chunk::EventInFile& event, std::size_t size) {
  Bytes head(size);
  const auto got = chunk::io::pread_all(event.bin.get(), head.data(), head.size(), event.offset);
  head.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  return head;
}

// Runs `read` and says whether its largest allocation stayed within the bound.
template <class Read>
void expect_bounded(Read&& read, const std::string& what) {
  testsupport::allocations::largest = 0;
  read();
  EXPECT_LE(testsupport::allocations::largest.load(), kReadAllocationBound) << what;
}

class DamagedChunksTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    testsupport::allocations::refused_above = kRefusedAllocation;
    fs::create_directories(root);
    fs::create_directories(outside);
    testing::create_acquisition(run);
    testing::write_chunk(run, 0, 0, 3);
    Pair pair = chunk_one();
    GetParam().damage(pair);
    put_file(run / "1.bin", pair.bin);
    put_file(run / "1.idx", pair.idx);
    testing::write_chunk(run, 2, 6, 2);
    GetParam().replace(run, outside);
  }

  std::vector<fs::path> fifos() const { return {run / "1.bin", run / "1.idx"}; }
  void read_through_the_library(const Case& c, std::chrono::nanoseconds settle_time);

  testsupport::TempDir temp;
  fs::path root = temp / "root";
  fs::path outside = temp / "outside";
  fs::path run = root / "run";
};

TEST_P(DamagedChunksTest, TheLibraryAnswersEachEventOrAClearError) {
  const Case& c = GetParam();
  if (!c.library_reads) GTEST_SKIP() << "the library's reads allocate what the entry claims";
  // Counts kept of the chunks that can no longer change lead the later reads
  // of a handle whose directory counts as quiet at once.
  for (const std::chrono::nanoseconds settle_time :
       {std::chrono::nanoseconds(kSettleTime), std::chrono::nanoseconds(0)}) {
    SCOPED_TRACE("settle time " + std::to_string(settle_time.count()) + " ns");
    read_through_the_library(c, settle_time);
  }
}

void DamagedChunksTest::read_through_the_library(const Case& c, std::chrono::nanoseconds settle_time) {
  testsupport::expect_no_block(
      [&] {
        auto acquisition = Acquisition::open(run, settle_time);
        ASSERT_TRUE(acquisition.ok());
        const auto len = acquisition->len();
        if (c.len) {
          ASSERT_TRUE(len.ok()) << len.error().debug();
          EXPECT_EQ(*len, *c.len);
        } else {
          EXPECT_FALSE(len.ok());
        }
        for (const std::uint64_t index : indexes(c.answers)) {
          const Answer& expected = answer_at(c.answers, index);
          SCOPED_TRACE("event " + std::to_string(index) + ", expected " + shown(expected));
          expect_bounded(
              [&] {
                const auto got = acquisition->get(index);
                if (const auto* failed = std::get_if<Failed>(&expected)) {
                  ASSERT_FALSE(got.ok());
                  EXPECT_EQ(got.error().kind, failed->kind);
                } else {
                  ASSERT_TRUE(got.ok()) << got.error().debug();
                  EXPECT_EQ(*got, expected_bytes(expected));
                }
              },
              "Acquisition::get");
        }
      },
      fifos());
}

// The server's reads: the first read of the name, which looks at the
// acquisition afresh, and the later ones, which read what it learnt (the
// directory counts as quiet at once), answer alike.
TEST_P(DamagedChunksTest, EveryServerReadAnswersAsTheFirst) {
  const Case& c = GetParam();
  const std::vector<Answer>& answers = c.server_answers ? *c.server_answers : c.answers;
  const auto below = std::make_shared<const RootDir>(root);
  testsupport::expect_no_block(
      [&] {
        for (const std::uint64_t index : indexes(answers)) {
          const Answer& expected = answer_at(answers, index);
          EventReads reads{std::chrono::nanoseconds(0)};
          for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE("event " + std::to_string(index) + ", read " + std::to_string(pass) + ", expected " +
                         shown(expected));
            chunk::EventOut out;
            expect_bounded(
                [&] {
                  auto got = reads.read(below, "run", index, out, Waiting::Refused);
                  if (!got.ok() && got.error() == EventReadError::WouldWait)
                    got = reads.read(below, "run", index, out, Waiting::Allowed);
                  if (std::holds_alternative<Failed>(expected)) {
                    ASSERT_FALSE(got.ok());
                    EXPECT_EQ(got.error(), EventReadError::Unreadable);
                  } else if (const auto* in_file = std::get_if<InFile>(&expected)) {
                    ASSERT_TRUE(got.ok()) << display(got.error());
                    ASSERT_TRUE(out.in_file.has_value());
                    EXPECT_EQ(out.in_file->length, in_file->length);
                    EXPECT_EQ(head_in_file(*out.in_file, in_file->head.size()), in_file->head);
                  } else {
                    ASSERT_TRUE(got.ok()) << display(got.error());
                    EXPECT_FALSE(out.in_file.has_value());
                    EXPECT_EQ(Bytes(out.bytes.begin(), out.bytes.end()), expected_bytes(expected));
                  }
                },
                "EventReads::read");
          }
        }
      },
      fifos());
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedChunksTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char ch : std::string(info.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace damaged_chunks_test
}  // namespace velloc::acquisition
