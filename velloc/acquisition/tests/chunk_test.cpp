#include "velloc/acquisition/chunk.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "testsupport/file_size_limit.hpp"
#include "testsupport/temp_dir.hpp"

namespace velloc::acquisition::chunk {
namespace chunk_test {

using Bytes = std::vector<std::uint8_t>;
using Kind = AcquisitionError::Kind;
namespace fs = std::filesystem;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void put_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes entries(std::initializer_list<IndexEntry> list) {
  Bytes out(list.size() * IndexEntry::kSize);
  std::size_t at = 0;
  for (const auto& e : list) e.encode(out.data() + (at++) * IndexEntry::kSize);
  return out;
}

template <class R>
std::optional<Kind> failure(const R& result) {
  if (result.ok()) return std::nullopt;
  return result.error().kind;
}

class ChunkTest : public ::testing::Test {
 protected:
  WriteChunkFile open(const WriteChunkFileBuilder& builder, std::size_t chunk = 0) {
    auto writer = builder.open(dir.path(), chunk);
    EXPECT_TRUE(writer.ok());
    return std::move(writer).value();
  }

  // Every event the reader finds is whole and matches what was written, entries
  // follow each other from the end of the metadata sector, and no more than
  // `expected` is visible. Returns how many events are visible.
  std::size_t expect_prefix_of(const std::vector<Bytes>& expected, std::size_t sector_end, std::size_t chunk = 0) {
    auto reader = ReadChunkFile::open_with_index(dir.path(), chunk);
    EXPECT_TRUE(reader.ok());
    if (!reader.ok()) return 0;
    const std::size_t count = *reader->len();
    EXPECT_LE(count, expected.size());
    std::uint64_t next = sector_end;
    for (std::size_t i = 0; i < count && i < expected.size(); ++i) {
      auto e = reader->entry(i);
      EXPECT_EQ(e->offset, next) << "event " << i;
      next = e->end();
      auto got = reader->get(i);
      EXPECT_TRUE(got.ok()) << "event " << i;
      if (got.ok()) {
        EXPECT_EQ(*got, expected[i]) << "event " << i;
      }
    }
    return count;
  }

  // A closed pair: every event is there and the ".bin" ends at the last one.
  void expect_closed(const std::vector<Bytes>& expected, std::size_t sector_end, std::size_t chunk = 0) {
    EXPECT_EQ(expect_prefix_of(expected, sector_end, chunk), expected.size());
    std::size_t end = sector_end;
    for (const auto& e : expected) end += e.size();
    EXPECT_EQ(fs::file_size(bin_path(dir.path(), chunk)), end);
    EXPECT_EQ(fs::file_size(idx_path(dir.path(), chunk)), expected.size() * IndexEntry::kSize);
  }

  testsupport::TempDir dir;
};

TEST_F(ChunkTest, StoresMetadataSectorAndEventsBackToBack) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "\xC3\xA9";  // 50 characters, 100 bytes
  const std::vector<Bytes> events{pattern(10, 1), pattern(0, 2), pattern(300, 3)};
  {
    auto writer = open(WriteChunkFileBuilder().metadata(text), 7);
    for (const auto& e : events) ASSERT_TRUE(writer.write(e).ok());
  }
  ASSERT_TRUE(fs::exists(dir / "7.bin"));
  ASSERT_TRUE(fs::exists(dir / "7.idx"));
  const Bytes bin = file_bytes(dir / "7.bin");
  EXPECT_EQ(Bytes(bin.begin(), bin.begin() + 8), (Bytes{1, 0, 0, 0, 100, 0, 0, 0}));
  EXPECT_EQ(std::string(bin.begin() + 8, bin.begin() + 108), text);
  expect_closed(events, 108, 7);
}

TEST_F(ChunkTest, EventMustEndBeforeTheCapacity) {
  const std::size_t capacity = 1000;
  const std::size_t room = capacity - 8 - 2;  // metadata "md"
  auto writer = open(WriteChunkFileBuilder::with_capacity(capacity).metadata("md"));
  EXPECT_FALSE(writer.can_fit(room));
  EXPECT_EQ(failure(writer.write(pattern(room, 0))), Kind::FullChunk);
  EXPECT_EQ(failure(writer.write(pattern(capacity, 0))), Kind::FullChunk);
  EXPECT_FALSE(writer.allocated()) << "a refused event must not pre-size the file";

  const Bytes first = pattern(room - 10, 1);
  ASSERT_TRUE(writer.write(first).ok());
  // A refused event leaves no trace: the next one lands right after `first`.
  EXPECT_EQ(failure(writer.write(pattern(10, 2))), Kind::FullChunk);
  const Bytes last = pattern(9, 3);
  ASSERT_TRUE(writer.write(last).ok());
  ASSERT_TRUE(writer.truncate().ok());
  expect_closed({first, last}, 10);

  EXPECT_EQ(WriteChunkFileBuilder::with_capacity(std::size_t{1} << 40).capacity(), kMaxCapacity);
}

TEST_F(ChunkTest, EventsNeedTheMetadataSectorWrittenOnce) {
  {
    auto writer = open(WriteChunkFileBuilder());
    EXPECT_EQ(failure(writer.write(pattern(4, 0))), Kind::MetadataMissing);
  }
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 0u);
  EXPECT_EQ(fs::file_size(dir / "0.idx"), 0u);

  auto writer = open(WriteChunkFileBuilder(), 0);
  ASSERT_TRUE(writer.write_metadata("abc").ok());
  EXPECT_EQ(failure(writer.write_metadata("abc")), Kind::MetadataAlreadyWritten);
  auto other = open(WriteChunkFileBuilder().metadata("x"), 1);
  EXPECT_EQ(failure(other.write_metadata("x")), Kind::MetadataAlreadyWritten);
}

TEST_F(ChunkTest, PresizesAtFirstEventAndTruncateCutsBackToTheData) {
  auto writer = open(WriteChunkFileBuilder().metadata("m"));
  EXPECT_EQ(writer.unwritten_amount(), 0u);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 9u);

  const Bytes a = pattern(100, 1), b = pattern(50, 2);
  ASSERT_TRUE(writer.write(a).ok());
  EXPECT_EQ(fs::file_size(dir / "0.bin"), kDefaultCapacity);
  EXPECT_GT(writer.unwritten_amount(), 0u);
  ASSERT_TRUE(writer.flush().ok());
  EXPECT_EQ(writer.unwritten_amount(), 0u);

  ASSERT_TRUE(writer.truncate().ok());
  EXPECT_EQ(writer.unwritten_amount(), 0u);
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 109u);
  ASSERT_TRUE(writer.write(b).ok());
  ASSERT_TRUE(writer.flush().ok());
  EXPECT_EQ(fs::file_size(dir / "0.bin"), 159u) << "after truncate the file grows from its end";
  expect_prefix_of({a, b}, 9);
}

TEST_F(ChunkTest, ReaderChecksEveryRangeAgainstTheCurrentFiles) {
  const fs::path bin = dir / "0.bin", idx = dir / "0.idx";
  put_file(bin, pattern(40, 0));
  Bytes idx_bytes = entries({{8, 16}, {24, 16}, {30, 20}, {0xFFFF'FFF0u, 0x20}});
  put_file(idx, idx_bytes);

  auto reader = ReadChunkFile::open(bin, idx);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(*reader->len(), 4u);
  const Bytes all = pattern(40, 0);
  EXPECT_EQ(*reader->get(1), Bytes(all.begin() + 24, all.end()));
  EXPECT_EQ(reader->entry(2)->length, 20u) << "an entry past the end is still an entry";
  EXPECT_EQ(failure(reader->get(2)), Kind::IndexOutOfBounds);
  EXPECT_EQ(failure(reader->get(3)), Kind::IndexOutOfBounds) << "offset + length must not wrap";
  EXPECT_EQ(failure(reader->entry(4)), Kind::IndexOutOfBounds);

  // Another process cuts both files while the reader stays open.
  fs::resize_file(idx, 20);
  fs::resize_file(bin, 30);
  EXPECT_EQ(*reader->len(), 2u) << "trailing bytes make no entry";
  EXPECT_EQ(failure(reader->entry(2)), Kind::IndexOutOfBounds);
  EXPECT_EQ(failure(reader->get(1)), Kind::IndexOutOfBounds);
  EXPECT_TRUE(reader->get(0).ok());

  fs::resize_file(idx, 0);
  EXPECT_EQ(*reader->len(), 0u);
  EXPECT_EQ(failure(reader->get(0)), Kind::IndexOutOfBounds);
}

TEST_F(ChunkTest, ReaderRefusesWhatIsNotAPairOfFiles) {
  put_file(dir / "0.bin", {});
  EXPECT_EQ(failure(ReadChunkFile::open_with_index(dir.path(), 0)), Kind::InvalidPath) << "missing .idx";
  EXPECT_EQ(failure(ReadChunkFile::open_with_index(dir.path(), 1)), Kind::InvalidPath) << "missing pair";

  fs::create_directory(dir / "0.idx");
  auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(reader.ok()) << "a directory opens read-only but is no chunk file";
  EXPECT_EQ(failure(reader->len()), Kind::InvalidPath);
  EXPECT_EQ(failure(reader->get(0)), Kind::InvalidPath);
}

// Stored events are never overwritten: a pair holding data is refused as it is,
// and `first_free_chunk` names the number a new run starts at.
TEST_F(ChunkTest, OpeningNeverOverwritesStoredData) {
  struct Case {
    const char* name;
    bool bin_data;
    bool idx_data;
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {"bin holds data", true, false, Kind::AlreadyExists},
      {"idx holds data", false, true, Kind::AlreadyExists},
      {"both hold data", true, true, Kind::AlreadyExists},
      {"both empty", false, false, std::nullopt},
  };
  std::size_t chunk = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes bin = c.bin_data ? pattern(5, 1) : Bytes{}, idx = c.idx_data ? pattern(8, 2) : Bytes{};
    put_file(bin_path(dir.path(), chunk), bin);
    if (c.idx_data) put_file(idx_path(dir.path(), chunk), idx);
    EXPECT_EQ(failure(WriteChunkFileBuilder().metadata("m").open(dir.path(), chunk)), c.expected);
    if (c.expected) {
      EXPECT_EQ(file_bytes(bin_path(dir.path(), chunk)), bin);
      EXPECT_EQ(fs::exists(idx_path(dir.path(), chunk)), c.idx_data) << "a refused pair gains no file";
    }
    ++chunk;
  }
}

TEST_F(ChunkTest, OpeningOutsideADirectoryIsAnInvalidPath) {
  put_file(dir / "file", {});
  EXPECT_EQ(failure(WriteChunkFileBuilder().open(dir / "missing", 0)), Kind::InvalidPath);
  EXPECT_EQ(failure(WriteChunkFileBuilder().open(dir / "file", 0)), Kind::InvalidPath);
  fs::create_directory(dir / "0.idx");
  EXPECT_EQ(failure(WriteChunkFileBuilder().open(dir.path(), 0)), Kind::InvalidPath);
}

TEST_F(ChunkTest, FirstFreeChunkKeepsEveryEarlierRun) {
  EXPECT_EQ(*first_free_chunk(dir.path()), 0u);
  const std::vector<Bytes> run1{pattern(20, 1), pattern(30, 2)}, run2{pattern(25, 3)};
  {
    auto writer = open(WriteChunkFileBuilder().metadata("m"), *first_free_chunk(dir.path()));
    for (const auto& e : run1) ASSERT_TRUE(writer.write(e).ok());
  }
  // Another acquisition was the output in between; now this one is again.
  const std::size_t next = *first_free_chunk(dir.path());
  EXPECT_EQ(next, 1u);
  {
    auto writer = open(WriteChunkFileBuilder().metadata("m"), next);
    for (const auto& e : run2) ASSERT_TRUE(writer.write(e).ok());
  }
  expect_closed(run1, 9, 0);
  expect_closed(run2, 9, 1);

  // Readers end at the first pair that does not open: a writer never stores
  // past one that is not free either, where nobody would find its events.
  put_file(dir / "3.bin", pattern(3, 0));
  EXPECT_EQ(*first_free_chunk(dir.path()), 2u);
  EXPECT_EQ(failure(first_free_chunk(dir.path(), 3)), Kind::AccessError) << "3.idx is missing";
  fs::create_directory(dir / "2.idx");
  EXPECT_EQ(failure(first_free_chunk(dir.path())), Kind::AccessError) << "something else in the way is not free";
  // A pair that readers pass as a chunk without events is skipped.
  fs::remove(dir / "2.idx");
  put_file(dir / "2.bin", pattern(3, 0));
  put_file(dir / "2.idx", {});
  put_file(dir / "3.idx", {});
  EXPECT_EQ(*first_free_chunk(dir.path()), 4u);

  put_file(dir / "file", {});
  EXPECT_EQ(failure(first_free_chunk(dir / "file")), Kind::InvalidPath);
}

// An empty file with another name (a hard link from elsewhere) is not free:
// writing it would change the file behind that name, wherever it lies.
TEST_F(ChunkTest, OpeningRefusesAFileWithAnotherName) {
  for (const std::string& name : {bin_name(0), idx_name(0)}) {
    SCOPED_TRACE(name);
    put_file(dir / "elsewhere", {});
    fs::create_hard_link(dir / "elsewhere", dir / name);
    EXPECT_EQ(failure(WriteChunkFileBuilder().metadata("m").open(dir.path(), 0)), Kind::InvalidPath);
    EXPECT_EQ(fs::file_size(dir / "elsewhere"), 0u);
    fs::remove(dir / name);
    fs::remove(dir / "elsewhere");
    fs::remove(bin_path(dir.path(), 0));
    fs::remove(idx_path(dir.path(), 0));
  }
}

// A chunk that cannot go on is abandoned: the events not yet in the index are
// dropped and counted, the pair ends at the last event readers see, and a pair
// that took no event is emptied, so that its number is free again.
TEST_F(ChunkTest, AbandoningDropsOnlyWhatReadersCannotSeeYet) {
  const std::vector<Bytes> events{pattern(3000, 1), pattern(3000, 2), pattern(100, 3), pattern(100, 4)};
  {
    auto writer = open(WriteChunkFileBuilder().metadata("m").buffer_size(4096));
    for (const auto& e : events) ASSERT_TRUE(writer.write(e).ok());
    const std::size_t indexed = writer.indexed_events();
    ASSERT_GT(indexed, 0u);
    ASSERT_LT(indexed, events.size());
    EXPECT_EQ(writer.abandon(), events.size() - indexed);
    EXPECT_EQ(writer.abandon(), 0u) << "once only";
    expect_closed(std::vector<Bytes>(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(indexed)), 9);
  }
  {
    auto writer = open(WriteChunkFileBuilder().metadata("m"), 1);
    ASSERT_TRUE(writer.write(events[2]).ok());
    EXPECT_EQ(writer.abandon(), 1u);
  }
  EXPECT_EQ(fs::file_size(bin_path(dir.path(), 1)), 0u);
  EXPECT_EQ(fs::file_size(idx_path(dir.path(), 1)), 0u);
  EXPECT_EQ(*first_free_chunk(dir.path()), 1u);
}

// A reader running beside the writer sees only events whose bytes are in the
// ".bin", although the file is already pre-sized with zeros.
TEST_F(ChunkTest, ReaderSeesOnlyWholeEventsWhileWriting) {
  auto writer = open(WriteChunkFileBuilder().metadata("m").buffer_size(4096));
  auto reader = ReadChunkFile::open_with_index(dir.path(), 0);
  ASSERT_TRUE(reader.ok());

  std::vector<Bytes> events;
  std::size_t visible = 0;
  for (std::uint8_t i = 0; i < 12; ++i) {
    events.push_back(pattern(1000, i + 1));
    ASSERT_TRUE(writer.write(events.back()).ok());
    const std::size_t now = expect_prefix_of(events, 9);
    EXPECT_GE(now, visible);
    visible = now;
  }
  EXPECT_GT(visible, 0u) << "a full buffer reaches the file";
  EXPECT_LT(visible, events.size()) << "buffered events are not visible yet";
  EXPECT_EQ(*reader->len(), visible);

  // An event larger than the buffer is visible as soon as it is written.
  events.push_back(pattern(5000, 99));
  ASSERT_TRUE(writer.write(events.back()).ok());
  EXPECT_EQ(expect_prefix_of(events, 9), events.size());

  events.push_back(pattern(10, 100));
  ASSERT_TRUE(writer.write(events.back()).ok());
  EXPECT_EQ(*reader->len(), events.size() - 1);
  ASSERT_TRUE(writer.flush().ok());
  EXPECT_EQ(expect_prefix_of(events, 9), events.size());
}

// Events that end exactly at, straddle or exceed the edge of the writer's 4 KiB
// buffer (the metadata sector takes its first 9 bytes).
TEST_F(ChunkTest, EventsAroundTheBufferEdgeKeepTheirBytes) {
  const std::vector<std::vector<std::size_t>> runs{
      {4087, 10}, {4087, 0, 5}, {4086, 2, 4096}, {4095, 4095, 4095}, {4096, 1}, {5000, 3, 9000, 4}, {0, 0},
  };
  std::size_t chunk = 0;
  for (const auto& sizes : runs) {
    SCOPED_TRACE(chunk);
    std::vector<Bytes> events;
    {
      auto writer = open(WriteChunkFileBuilder().metadata("m").buffer_size(4096), chunk);
      for (std::size_t size : sizes) {
        events.push_back(pattern(size, static_cast<std::uint8_t>(events.size() + 1)));
        ASSERT_TRUE(writer.write(events.back()).ok());
      }
    }
    expect_closed(events, 9, chunk++);
  }
}

using testsupport::FileSizeLimit;

class ChunkFailureTest : public ChunkTest {
 protected:
  // A chunk with one event, cut back so later bytes grow the file (and can hit
  // the limit) instead of landing inside the pre-sized length.
  void SetUp() override {
    writer = open(WriteChunkFileBuilder::with_capacity(100'000).metadata("m").buffer_size(4096));
    events.push_back(pattern(1000, 1));
    ASSERT_TRUE(writer->write(events.back()).ok());
    ASSERT_TRUE(writer->truncate().ok());
  }

  void write_ok(std::size_t size) {
    events.push_back(pattern(size, static_cast<std::uint8_t>(events.size() * 13)));
    ASSERT_TRUE(writer->write(events.back()).ok());
  }

  std::optional<WriteChunkFile> writer;
  std::vector<Bytes> events;
  FileSizeLimit limit;
};

TEST_F(ChunkFailureTest, FailedBufferFlushRefusesTheEventAndKeepsEarlierOnes) {
  if (!limit.set(3000)) GTEST_SKIP() << "cannot lower the file-size limit";
  // Events are taken into the buffer until one needs a write past the limit,
  // which gets through part-way and fails.
  std::optional<Kind> refused;
  for (std::uint8_t i = 0; i < 8 && !refused; ++i) {
    Bytes event = pattern(1000, static_cast<std::uint8_t>(0xE0 + i));
    refused = failure(writer->write(event));
    if (!refused) events.push_back(std::move(event));
  }
  ASSERT_EQ(refused, Kind::WriteError);
  ASSERT_GT(events.size(), 1u);
  EXPECT_LT(expect_prefix_of(events, 9), events.size()) << "buffered events wait for the file";

  limit.lift();
  write_ok(1000);
  writer.reset();
  expect_closed(events, 9);
}

TEST_F(ChunkFailureTest, FailedDirectWriteLeavesNoEntryAndIsOverwritten) {
  if (!limit.set(3000)) GTEST_SKIP() << "cannot lower the file-size limit";
  EXPECT_EQ(failure(writer->write(pattern(5000, 0xEE))), Kind::WriteError);
  EXPECT_EQ(writer->last_event_offset(), 1009u);
  EXPECT_EQ(expect_prefix_of(events, 9), 1u);

  limit.lift();
  write_ok(5000);
  write_ok(100);
  writer.reset();
  expect_closed(events, 9);
}

TEST_F(ChunkFailureTest, ClosingAfterAFailedFlushKeepsAConsistentPair) {
  for (int i = 0; i < 3; ++i) write_ok(1000);
  if (!limit.set(2000)) GTEST_SKIP() << "cannot lower the file-size limit";
  EXPECT_EQ(failure(writer->flush()), Kind::WriteError);
  writer.reset();
  limit.lift();
  // The buffered events could not be stored; what the index holds is intact.
  events.resize(1);
  expect_closed(events, 9);
}

}  // namespace chunk_test
}  // namespace velloc::acquisition::chunk
